import React from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2, QueryEditorHelpProps } from '@grafana/data';
import { Button, useStyles2 } from '@grafana/ui';

import { MACROS, macroSignature } from '../macros';
import { Format, QueltQuery } from '../types';

const EXAMPLES: Array<{ title: string; query: Pick<QueltQuery, 'rawSql' | 'format'> }> = [
  {
    title: 'Time series, one series per host',
    query: {
      rawSql:
        'SELECT ts AS time, host, avg(cpu) AS cpu\nFROM metrics\nWHERE $__timeFilter(ts)\nGROUP BY ts, host\nORDER BY ts',
      format: Format.TimeSeries,
    },
  },
  {
    title: 'Table of the latest rows',
    query: { rawSql: 'SELECT *\nFROM events\nWHERE $__timeFrom(ts)\nORDER BY ts DESC\nLIMIT 100', format: Format.Table },
  },
];

const getStyles = (theme: GrafanaTheme2) => ({
  help: css({
    padding: theme.spacing(1, 2),
    background: theme.colors.background.secondary,
    borderRadius: theme.shape.radius.default,
    'td, th': { padding: theme.spacing(0.5, 1), verticalAlign: 'top', textAlign: 'left' },
    'td:first-child': { whiteSpace: 'nowrap' },
    'td + td code': { whiteSpace: 'normal' },
    'h5:not(:first-child)': { marginTop: theme.spacing(2) },
    pre: { margin: theme.spacing(0.5, 0) },
  }),
});

/** What a query may contain and how its result must be shaped; shown in the editor and in Explore. */
export function QueryHelp({ query, onClickExample }: QueryEditorHelpProps<QueltQuery>) {
  const styles = useStyles2(getStyles);
  return (
    <div className={styles.help}>
      <h5>Time macros</h5>
      <p>
        The plug-in replaces these with the dashboard&apos;s time range, in UTC, before the statement runs. Dashboard
        variables such as <code>$host</code> are filled in first; multi-value variables become quoted lists for{' '}
        <code>IN (…)</code>.
      </p>
      <table>
        <thead>
          <tr>
            <th>Macro</th>
            <th>Expands to</th>
          </tr>
        </thead>
        <tbody>
          {MACROS.map((macro) => (
            <tr key={macro.name}>
              <td>
                <code>{macroSignature(macro)}</code>
              </td>
              <td>
                <code>{macro.expansion}</code>
              </td>
            </tr>
          ))}
        </tbody>
      </table>

      <h5>Formats</h5>
      <ul>
        <li>
          <b>Time series</b>: one time column, numeric value columns, and optionally text columns. Each distinct
          combination of the text columns becomes a series of its own (long to wide). Order the rows by time.
        </li>
        <li>
          <b>Table</b>: the rows as they come, every column with its type.
        </li>
        <li>
          <b>Logs</b>: a time column and the message columns, for the logs panel and Explore.
        </li>
      </ul>

      <h5>Examples</h5>
      {EXAMPLES.map(({ title, query: example }) => (
        <div key={title}>
          <Button variant="secondary" size="sm" fill="text" onClick={() => onClickExample({ ...query, ...example })}>
            {title}
          </Button>
          <pre>{example.rawSql}</pre>
        </div>
      ))}
    </div>
  );
}
