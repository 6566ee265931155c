import React, { ChangeEvent, useState } from 'react';
import { DataSourcePluginOptionsEditorProps, SelectableValue } from '@grafana/data';
import { Alert, Button, FieldSet, InlineField, Input, SecretInput, Select } from '@grafana/ui';

import {
  BRANDED_ENGINE,
  DEFAULT_CATALOG,
  DEFAULT_ENGINE,
  DEFAULT_ROW_LIMIT,
  QueltOptions,
  QueltSecureOptions,
} from '../types';

type Props = DataSourcePluginOptionsEditorProps<QueltOptions, QueltSecureOptions>;

type TextKey = 'region' | 'projectId' | 'catalog' | 'database' | 'queue' | 'ak';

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
  { key: 'ak', label: 'Access key', tooltip: 'Access key of the account that submits the jobs' },
];

const LABEL_WIDTH = 14;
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

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const { jsonData, secureJsonFields, secureJsonData } = options;
  const [rowLimitText, setRowLimitText] = useState(jsonData.rowLimit === undefined ? '' : String(jsonData.rowLimit));
  const rowLimitInvalid = parseRowLimit(rowLimitText) === 'invalid';
  const [queryTimeoutText, setQueryTimeoutText] = useState(
    jsonData.queryTimeout === undefined ? '' : String(jsonData.queryTimeout)
  );
  const queryTimeoutInvalid = parseQueryTimeout(queryTimeoutText) === 'invalid';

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

  const onSecretChange = (event: ChangeEvent<HTMLInputElement>) =>
    onOptionsChange({ ...options, secureJsonData: { ...secureJsonData, sk: event.target.value } });

  const onSecretReset = () =>
    onOptionsChange({
      ...options,
      secureJsonFields: { ...secureJsonFields, sk: false },
      secureJsonData: { ...secureJsonData, sk: '' },
    });

  const secretSaved = Boolean(secureJsonFields?.sk) || Boolean(secureJsonData?.sk);
  const legacySecret = jsonData.sk;

  // The back end prefers the secure key; a plain one next to it is unused and is only dropped.
  const onLegacySecret = () => {
    const { sk, ...rest } = jsonData;
    onOptionsChange({
      ...options,
      jsonData: rest,
      secureJsonData: secretSaved ? secureJsonData : { ...secureJsonData, sk },
    });
  };

  const engine = jsonData.engine || DEFAULT_ENGINE;

  return (
    <>
      {legacySecret !== undefined && (
        <Alert title="The secret key is stored in plain text" severity="warning">
          <p>
            {secretSaved
              ? 'This data source also has a secret key in its secure settings, which is the one used. Remove the plain copy.'
              : 'Move it into the secure settings, where Grafana keeps it encrypted and only the plug-in reads it.'}
          </p>
          <Button variant="secondary" onClick={onLegacySecret}>
            {secretSaved ? 'Remove plain secret key' : 'Move to secure settings'}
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
        <InlineField label="Secret key" labelWidth={LABEL_WIDTH} tooltip="Secret key of the account, stored encrypted">
          <SecretInput
            id="quelt-config-sk"
            isConfigured={Boolean(secureJsonFields?.sk)}
            value={secureJsonData?.sk ?? ''}
            width={INPUT_WIDTH}
            required
            onChange={onSecretChange}
            onReset={onSecretReset}
          />
        </InlineField>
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

      <Alert title="Save & test" severity="info">
        Checks that every required setting is filled in and that a connection to Quelt can be opened with them. It
        does not run a query on the service: a wrong key, queue or database shows when the first query runs.
      </Alert>
    </>
  );
}
