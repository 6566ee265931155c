import React, { useEffect, useId, useReducer, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, SelectableValue } from '@grafana/data';
import { Button, InlineField, Select, Stack, useStyles2 } from '@grafana/ui';

import { Lookup, quoteIdentifier, SchemaCache } from '../schema';

interface Props {
  schema: SchemaCache;
  engine?: string;
  /** Writes text at the editor's cursor. */
  onInsert: (text: string) => void;
}

const toOptions = (names: string[]): Array<SelectableValue<string>> => names.map((name) => ({ label: name, value: name }));

const getStyles = (theme: GrafanaTheme2) => ({
  failure: css({
    color: theme.colors.error.text,
    fontSize: theme.typography.bodySmall.fontSize,
  }),
});

/** Options, loading and message of one picker from the state of its lookup. */
function pickerState(lookup: Lookup<string[]> | undefined) {
  return {
    options: lookup?.state === 'done' ? toOptions(lookup.value) : [],
    isLoading: lookup?.state === 'loading',
    noOptionsMessage: lookup?.state === 'error' ? `Could not load: ${lookup.message}` : 'None found',
  };
}

/**
 * Database and table pickers that write the chosen name at the editor's cursor. Each list is a
 * job on the service, so it is asked for when its menu first opens, not when the editor shows.
 * The database picked is the one whose tables the table picker lists; a table of a database
 * other than the data source's own is written with its database, as statements run in that one.
 */
export function SchemaPickers({ schema, engine, onInsert }: Props) {
  const styles = useStyles2(getStyles);
  const id = useId();
  const [database, setDatabase] = useState(schema.defaultDatabase);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => schema.subscribe(redraw), [schema]);

  const quote = (name: string) => quoteIdentifier(name, engine);
  const databases = pickerState(schema.peek('schemas', {}));
  const tables = pickerState(schema.peekTables(database));
  const failures = schema.failures();

  return (
    <Stack direction="column" gap={0}>
      <Stack direction="row" gap={1} wrap="wrap">
        <InlineField label="Database" labelWidth={12}>
          <Select
            inputId={`${id}-database`}
            width={30}
            {...databases}
            // The configured database stays shown before the list has come.
            options={databases.options.length || !database ? databases.options : toOptions([database])}
            value={database || null}
            placeholder="Choose a database"
            onOpenMenu={() => schema.databases()}
            onChange={(selected) => {
              const name = selected?.value ?? '';
              setDatabase(name);
              if (name) {
                onInsert(quote(name));
              }
            }}
          />
        </InlineField>
        <InlineField label="Table" labelWidth={12}>
          <Select
            inputId={`${id}-table`}
            width={30}
            {...tables}
            value={null}
            placeholder="Insert a table"
            onOpenMenu={() => schema.tables(database)}
            onChange={(selected) => {
              const name = selected?.value;
              if (name) {
                const qualified = database && database !== schema.defaultDatabase;
                onInsert(qualified ? `${quote(database)}.${quote(name)}` : quote(name));
              }
            }}
          />
        </InlineField>
      </Stack>
      {failures.length > 0 && (
        <div className={styles.failure} role="status">
          {failures.map(({ what, message }) => (
            <div key={what}>
              {what} could not be loaded: {message}
            </div>
          ))}
          <Button size="sm" variant="secondary" fill="text" onClick={() => schema.retry()}>
            Try again
          </Button>
        </div>
      )}
    </Stack>
  );
}
