import React, { ChangeEvent, useState } from 'react';
import { DataSourcePluginOptionsEditorProps, SelectableValue } from '@grafana/data';
import { Alert, Button, FieldSet, InlineField, InlineSwitch, Input, SecretInput, Select } from '@grafana/ui';

import {
  BRANDED_ENGINE,
  DEFAULT_CATALOG,
  DEFAULT_ENGINE,
  DEFAULT_ROW_LIMIT,
  QueltOptions,
  QueltSecureOptions,
} from '../types';

type Props = DataSourcePluginOptionsEditorProps<QueltOptions, QueltSecureOptions>;

type TextKey = 'region' | 'projectId' | 'catalog' | 'database' | 'queue';
type SecretKey = 'ak' | 'sk';

interface TextSetting {
  key: TextKey;
  label: string;
  tooltip: string;
  placeholder?: string;
}

const TEXT_SETTINGS: TextSetting[] = [
  { key: 'region', label: 'Region', tooltip: 'Region of the Ormelo cloud; selects the service endpoints' },
  { key: 'projectId', label: 'Project ID', tooltip: 'Identifier of the project that owns the queue' },
  {
    key: 'catalog',
    label: 'Catalog',
    tooltip: 'Catalog in which statements run; "quelt" when empty',
    placeholder: DEFAULT_CATALOG,
  },
  { key: 'database', label: 'Database', tooltip: 'Current database of every statement' },
  { key: 'queue', label: 'Queue', tooltip: 'Queue on which the SQL jobs run' },
];

const SECRETS: Array<{ key: SecretKey; label: string; tooltip: string }> = [
  { key: 'ak', label: 'Access key', tooltip: 'Access key of the account that submits the jobs, stored encrypted' },
  { key: 'sk', label: 'Secret key', tooltip: 'Secret key of the account, stored encrypted' },
];

// Wide enough for the longest label ("Decimals as numbers") and its tooltip icon on one line.
const LABEL_WIDTH = 24;
const INPUT_WIDTH = 40;

const engineOptions = (current: string): Array<SelectableValue<string>> => {
  const known = [DEFAULT_ENGINE, BRANDED_ENGINE];
  // A value saved through the API stays visible rather than silently shown as the default.
  const values = known.includes(current) ? known : [...known, current];
  return values.map((value) => ({ label: value, value }));
};

/** Accepts the row limit as the user types it: empty, or a whole number of zero or more. */
const parseRowLimit = (text: string): number | undefined | 'invalid' => {
  if (text.trim() === '') {
    return undefined;
  }
  const value = Number(text);
  return Number.isSafeInteger(value) && value >= 0 ? value : 'invalid';
};

const DECIMALS_TOOLTIP =
  'On: DECIMAL columns become float64 numbers; a value with more than 15 significant digits is rounded and the frame gets a warning. Off: decimals are text, exact to the last digit.';

const QUERY_TIMEOUT_TOOLTIP =
  'Stops a query that has not finished in this time; the job\'s polling stops and the panel shows "query timed out after …". Empty: no limit.';

// The forms the back end reads: plain seconds, or number+unit pairs in ms, s, m and h.
const SECONDS = /^\d+(\.\d+)?$/;
const DURATION = /^(\d+(\.\d+)?(ms|s|m|h))+$/;

/** Accepts the query timeout as the user types it: empty, plain seconds, or a duration such as 1m30s. */
const parseQueryTimeout = (text: string): number | string | undefined | 'invalid' => {
  const trimmed = text.trim();
  if (trimmed === '') {
    return undefined;
  }
  if (SECONDS.test(trimmed)) {
    return Number(trimmed);
  }
  return DURATION.test(trimmed) ? trimmed : 'invalid';
};

const RESULT_REUSE_TOOLTIP =
  'A query whose SQL, after macros, matches a job of this data source that finished less than this many minutes ago reads that job\'s result again instead of running a new job, and the panel notes which job. Longer: fewer paid jobs, but data up to this old. 0 or empty: every query runs a job.';

// The back end refuses more than a year: beyond it the age of a result would mean nothing.
const MAX_REUSE_MINUTES = 365 * 24 * 60;
// Plain decimal minutes; "5." and ".5" are taken as typed on the way to "5.5" and "0.5".
const MINUTES = /^(\d+(\.\d*)?|\.\d+)$/;

/** Accepts the reuse time as the user types it: empty, or minutes from 0 to a year, fractions allowed. */
const parseResultReuse = (text: string): number | undefined | 'invalid' => {
  const trimmed = text.trim();
  if (trimmed === '') {
    return undefined;
  }
  const value = Number(trimmed);
  return MINUTES.test(trimmed) && value <= MAX_REUSE_MINUTES ? value : 'invalid';
};

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const { jsonData, secureJsonFields, secureJsonData } = options;
  const [rowLimitText, setRowLimitText] = useState(jsonData.rowLimit === undefined ? '' : String(jsonData.rowLimit));
  const rowLimitInvalid = parseRowLimit(rowLimitText) === 'invalid';
  const [queryTimeoutText, setQueryTimeoutText] = useState(
    jsonData.queryTimeout === undefined ? '' : String(jsonData.queryTimeout)
  );
  const queryTimeoutInvalid = parseQueryTimeout(queryTimeoutText) === 'invalid';
  const savedReuse: unknown = jsonData.resultReuseMinutes;
  const [reuseText, setReuseText] = useState(savedReuse === undefined || savedReuse === null ? '' : String(savedReuse));
  // A value saved through the API as text ("10") reads like a number here but fails the data source.
  const [reuseEdited, setReuseEdited] = useState(false);
  const reuseInvalid =
    parseResultReuse(reuseText) === 'invalid' ||
    (!reuseEdited && savedReuse !== undefined && savedReuse !== null && typeof savedReuse !== 'number');

  const setJsonData = (jsonDataNext: QueltOptions) => onOptionsChange({ ...options, jsonData: jsonDataNext });

  const onTextChange = (key: TextKey) => (event: ChangeEvent<HTMLInputElement>) =>
    setJsonData({ ...jsonData, [key]: event.target.value });

  const onRowLimitChange = (event: ChangeEvent<HTMLInputElement>) => {
    const text = event.target.value;
    setRowLimitText(text);
    const parsed = parseRowLimit(text);
    if (parsed === 'invalid') {
      return;
    }
    const { rowLimit: _dropped, ...rest } = jsonData;
    setJsonData(parsed === undefined ? rest : { ...rest, rowLimit: parsed });
  };

  const onQueryTimeoutChange = (event: ChangeEvent<HTMLInputElement>) => {
    const text = event.target.value;
    setQueryTimeoutText(text);
    const parsed = parseQueryTimeout(text);
    if (parsed === 'invalid') {
      return;
    }
    const { queryTimeout: _dropped, ...rest } = jsonData;
    setJsonData(parsed === undefined ? rest : { ...rest, queryTimeout: parsed });
  };

  const onResultReuseChange = (event: ChangeEvent<HTMLInputElement>) => {
    const text = event.target.value;
    setReuseText(text);
    setReuseEdited(true);
    const parsed = parseResultReuse(text);
    if (parsed === 'invalid') {
      return;
    }
    const { resultReuseMinutes: _dropped, ...rest } = jsonData;
    setJsonData(parsed === undefined ? rest : { ...rest, resultReuseMinutes: parsed });
  };

  const onSecretChange = (key: SecretKey) => (event: ChangeEvent<HTMLInputElement>) =>
    onOptionsChange({ ...options, secureJsonData: { ...secureJsonData, [key]: event.target.value } });

  const onSecretReset = (key: SecretKey) => () =>
    onOptionsChange({
      ...options,
      secureJsonFields: { ...secureJsonFields, [key]: false },
      secureJsonData: { ...secureJsonData, [key]: '' },
    });

  const secretSaved = (key: SecretKey) => Boolean(secureJsonFields?.[key]) || Boolean(secureJsonData?.[key]);
  const legacy = SECRETS.filter(({ key }) => jsonData[key] !== undefined);
  // Keys with no secure copy yet; the others' plain copies are only dropped.
  const toMove = legacy.filter(({ key }) => !secretSaved(key));

  // The back end prefers a secure key; a plain one next to it is unused and is only dropped.
  const onLegacySecrets = () => {
    const plain: QueltOptions = { ...jsonData };
    const secure: QueltSecureOptions = { ...secureJsonData };
    for (const { key } of legacy) {
      if (!secretSaved(key) && jsonData[key]) {
        secure[key] = jsonData[key];
      }
      delete plain[key];
    }
    onOptionsChange({ ...options, jsonData: plain, secureJsonData: secure });
  };

  const legacyNames = legacy.map(({ label }) => label.toLowerCase()).join(' and the ');
  const legacyTitle = `The ${legacyNames} ${legacy.length > 1 ? 'are' : 'is'} stored in plain text`;
  const legacyText =
    toMove.length > 0
      ? 'Move to the secure settings, where Grafana keeps the keys encrypted and only the plug-in reads them.' +
        (toMove.length < legacy.length ? ' A key already in the secure settings keeps that copy; its plain one is removed.' : '')
      : 'This data source also has these keys in its secure settings, which are the ones used. Remove the plain copies.';

  const engine = jsonData.engine || DEFAULT_ENGINE;

  return (
    <>
      {legacy.length > 0 && (
        <Alert title={legacyTitle} severity="warning">
          <p>{legacyText}</p>
          <Button variant="secondary" onClick={onLegacySecrets}>
            {toMove.length > 0 ? 'Move to secure settings' : 'Remove plain keys'}
          </Button>
        </Alert>
      )}

      <FieldSet label="Connection">
        {TEXT_SETTINGS.map(({ key, label, tooltip, placeholder }) => (
          <InlineField key={key} label={label} labelWidth={LABEL_WIDTH} tooltip={tooltip}>
            <Input
              id={`quelt-config-${key}`}
              value={jsonData[key] ?? ''}
              placeholder={placeholder}
              width={INPUT_WIDTH}
              required={key !== 'catalog'}
              onChange={onTextChange(key)}
            />
          </InlineField>
        ))}
        {SECRETS.map(({ key, label, tooltip }) => (
          <InlineField key={key} label={label} labelWidth={LABEL_WIDTH} tooltip={tooltip}>
            <SecretInput
              id={`quelt-config-${key}`}
              isConfigured={Boolean(secureJsonFields?.[key])}
              value={secureJsonData?.[key] ?? ''}
              width={INPUT_WIDTH}
              required
              onChange={onSecretChange(key)}
              onReset={onSecretReset(key)}
            />
          </InlineField>
        ))}
        <InlineField label="Engine" labelWidth={LABEL_WIDTH} tooltip='Engine that runs the statements: "spark" or the branded "kavrinEngine"'>
          <Select
            inputId="quelt-config-engine"
            options={engineOptions(engine)}
            value={engine}
            width={INPUT_WIDTH}
            onChange={(selected) => setJsonData({ ...jsonData, engine: selected.value })}
          />
        </InlineField>
      </FieldSet>

      <FieldSet label="Limits">
        <InlineField
          label="Row limit"
          labelWidth={LABEL_WIDTH}
          tooltip="Most rows one query returns; 0 for no limit, empty for the default of 1000000"
          invalid={rowLimitInvalid}
          error="Enter a whole number: 0 for no limit"
        >
          <Input
            id="quelt-config-rowLimit"
            type="number"
            min={0}
            step={1}
            value={rowLimitText}
            placeholder={String(DEFAULT_ROW_LIMIT)}
            width={INPUT_WIDTH}
            onChange={onRowLimitChange}
          />
        </InlineField>
        <InlineField
          label="Query timeout"
          labelWidth={LABEL_WIDTH}
          tooltip={QUERY_TIMEOUT_TOOLTIP}
          invalid={queryTimeoutInvalid}
          error="Enter seconds (30) or a duration such as 5m or 1m30s"
        >
          <Input
            id="quelt-config-queryTimeout"
            value={queryTimeoutText}
            placeholder="no limit"
            width={INPUT_WIDTH}
            onChange={onQueryTimeoutChange}
          />
        </InlineField>
      </FieldSet>

      <FieldSet label="Results">
        <InlineField label="Decimals as numbers" labelWidth={LABEL_WIDTH} tooltip={DECIMALS_TOOLTIP}>
          <InlineSwitch
            id="quelt-config-decimalsAsNumbers"
            value={jsonData.decimalsAsNumbers ?? false}
            onChange={(event) => setJsonData({ ...jsonData, decimalsAsNumbers: event.currentTarget.checked })}
          />
        </InlineField>
        <InlineField
          label="Reuse results for"
          labelWidth={LABEL_WIDTH}
          tooltip={RESULT_REUSE_TOOLTIP}
          invalid={reuseInvalid}
          error={`Enter minutes from 0 to ${MAX_REUSE_MINUTES} (a year), such as 10 or 0.5`}
        >
          <Input
            id="quelt-config-resultReuseMinutes"
            inputMode="decimal"
            value={reuseText}
            placeholder="off"
            suffix="minutes"
            width={INPUT_WIDTH}
            onChange={onResultReuseChange}
          />
        </InlineField>
      </FieldSet>

      <Alert title="Save & test" severity="info">
        Runs SELECT 1 as a job on the queue and reads its result from storage, as every query does: a wrong key, a
        wrong queue or missing access to storage shows here, with the step that failed, rather than on the first
        dashboard.
      </Alert>
    </>
  );
}
