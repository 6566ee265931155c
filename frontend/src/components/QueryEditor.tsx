import React, { useRef, useState } from 'react';
import { QueryEditorProps, SelectableValue } from '@grafana/data';
import { Button, CodeEditor, InlineLabel, RadioButtonGroup, Stack } from '@grafana/ui';
import type { Monaco, MonacoEditor } from '@grafana/ui';

import { DataSource } from '../datasource';
import { Format, QueltOptions, QueltQuery } from '../types';
import { QueryHelp } from './QueryHelp';

type Props = QueryEditorProps<DataSource, QueltQuery, QueltOptions>;

const FORMAT_OPTIONS: Array<SelectableValue<Format>> = [
  { label: 'Time series', value: Format.TimeSeries },
  { label: 'Table', value: Format.Table },
  { label: 'Logs', value: Format.Logs },
];

export function QueryEditor(props: Props) {
  const { query, onChange, onRunQuery, datasource } = props;
  const [showHelp, setShowHelp] = useState(false);

  // The editor keeps the callbacks it was mounted with; they read the latest props from here.
  const latest = useRef(props);
  latest.current = props;
  const editorRef = useRef<MonacoEditor | null>(null);
  // Text of the last run, so that leaving the editor unchanged does not start another job.
  const lastRun = useRef(query.rawSql ?? '');

  const run = (text: string) => {
    const { query: current, onChange: change, onRunQuery: runQuery } = latest.current;
    if (text !== current.rawSql) {
      change({ ...current, rawSql: text });
    }
    lastRun.current = text;
    runQuery();
  };

  const onTextChange = (text: string) => {
    const { query: current, onChange: change } = latest.current;
    if (text !== current.rawSql) {
      change({ ...current, rawSql: text });
    }
  };

  const onBlur = (text: string) => {
    if (text !== lastRun.current) {
      run(text);
    }
  };

  const onEditorDidMount = (editor: MonacoEditor, monaco: Monaco) => {
    editorRef.current = editor;
    // An action, not addCommand: monaco binds commands globally, so with several queries on a
    // panel the last editor would take every Ctrl+Enter.
    editor.addAction({
      id: 'quelt-run-query',
      label: 'Run query',
      keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter],
      run: (target) => run(target.getValue()),
    });
  };

  const onFormatChange = (format: Format) => {
    onChange({ ...query, format });
    onRunQuery();
  };

  // A query saved without a format is read by the back end as a time series.
  const format = query.format ?? Format.TimeSeries;

  return (
    <Stack direction="column" gap={1}>
      <div aria-label="Query text" role="group">
        <CodeEditor
          language="sql"
          value={query.rawSql ?? ''}
          height={160}
          showLineNumbers
          showMiniMap={false}
          onChange={onTextChange}
          onBlur={onBlur}
          onEditorDidMount={onEditorDidMount}
        />
      </div>
      <Stack direction="row" gap={1} alignItems="center" wrap="wrap">
        <InlineLabel as="span" width="auto" transparent>
          Format
        </InlineLabel>
        <RadioButtonGroup aria-label="Format" options={FORMAT_OPTIONS} value={format} onChange={onFormatChange} />
        <Button
          icon="play"
          size="sm"
          aria-label="Run query"
          // Keeps the focus in the editor, so that its blur does not run the query a second time.
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => run(editorRef.current?.getValue() ?? latest.current.query.rawSql ?? '')}
        >
          Run query
        </Button>
        <Button
          variant="secondary"
          fill="text"
          size="sm"
          icon={showHelp ? 'angle-down' : 'angle-right'}
          aria-expanded={showHelp}
          onClick={() => setShowHelp(!showHelp)}
        >
          Macros and result shapes
        </Button>
      </Stack>
      {showHelp && <QueryHelp datasource={datasource} query={query} onClickExample={(example) => onChange(example)} />}
    </Stack>
  );
}
