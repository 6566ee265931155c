import React, { useEffect, useMemo, useRef, useState } from 'react';
import { LoadingState, QueryEditorProps, SelectableValue } from '@grafana/data';
import { Button, CodeEditor, InlineLabel, RadioButtonGroup, Stack } from '@grafana/ui';
import type { Monaco, MonacoEditor } from '@grafana/ui';

import { registerCompletion } from '../completion';
import { DataSource } from '../datasource';
import { SchemaCache } from '../schema';
import { Format, QueltOptions, QueltQuery } from '../types';
import { QueryHelp } from './QueryHelp';
import { SchemaPickers } from './SchemaPickers';

type Props = QueryEditorProps<DataSource, QueltQuery, QueltOptions>;

const FORMAT_OPTIONS: Array<SelectableValue<Format>> = [
  { label: 'Time series', value: Format.TimeSeries },
  { label: 'Table', value: Format.Table },
  { label: 'Logs', value: Format.Logs },
];

// The service has no call that cancels a job: Stop only ends the waiting, and the user should know
// before pressing it that the job goes on, and is paid for.
export const STOP_TOOLTIP =
  'Stops waiting for this query: the panel asks no more and the plug-in forgets the job. Quelt cannot ' +
  'cancel a job, so the job itself runs on to its end on the service, and is paid for.';

export function QueryEditor(props: Props) {
  const { query, onChange, onRunQuery, datasource, data } = props;
  const [showHelp, setShowHelp] = useState(false);
  // From the panel's state, so that Stop is there however the query was run (Run, Ctrl/Cmd+Enter,
  // a format change, the dashboard's refresh).
  const running = data?.state === LoadingState.Loading;
  const [stopping, setStopping] = useState(false);
  useEffect(() => {
    if (!running) {
      setStopping(false);
    }
  }, [running]);
  const { engine } = datasource;
  // Kept for the editor's life: each list is a paid job on the service.
  const schema = useMemo(
    () => new SchemaCache((path, body) => datasource.schemaRoute(path, body), datasource.database),
    [datasource]
  );

  // The editor keeps the callbacks it was mounted with; they read the latest values from here.
  const latest = useRef({ props, schema, engine });
  latest.current = { props, schema, engine };
  const editorRef = useRef<MonacoEditor | null>(null);
  const completion = useRef<{ dispose(): void } | null>(null);
  useEffect(() => () => completion.current?.dispose(), []);

  const onTextChange = (text: string) => {
    const { query: current, onChange: change } = latest.current.props;
    if (text !== current.rawSql) {
      change({ ...current, rawSql: text });
    }
  };

  // Each run is a paid job: it starts only when the user asks (Run query, Ctrl/Cmd+Enter, a
  // change of format), never when the editor merely loses focus.
  const run = (text: string) => {
    onTextChange(text);
    latest.current.props.onRunQuery();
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
    completion.current?.dispose();
    completion.current = registerCompletion(
      monaco,
      editor,
      () => latest.current.schema,
      () => latest.current.engine
    );
  };

  const insert = (text: string) => {
    const editor = editorRef.current;
    if (!editor) {
      onTextChange(`${latest.current.props.query.rawSql ?? ''}${text}`);
      return;
    }
    const selection = editor.getSelection();
    if (selection) {
      editor.executeEdits('quelt-schema', [{ range: selection, text, forceMoveMarkers: true }]);
    }
    editor.focus();
    onTextChange(editor.getValue());
  };

  // The data source knows a running query by the query as it was sent, which the request the
  // panel ran holds; the editor's text may have changed since.
  const stop = () => {
    const sent = data?.request?.targets.find((target) => target.refId === query.refId) as QueltQuery | undefined;
    datasource.cancel(sent ?? query);
    setStopping(true);
  };

  const onFormatChange = (format: Format) => {
    onChange({ ...query, format });
    onRunQuery();
  };

  // A query saved without a format is read by the back end as a time series.
  const format = query.format ?? Format.TimeSeries;

  return (
    <Stack direction="column" gap={1}>
      <SchemaPickers schema={schema} engine={engine} onInsert={insert} />
      <div aria-label="Query text" role="group">
        <CodeEditor
          language="sql"
          value={query.rawSql ?? ''}
          height={160}
          showLineNumbers
          showMiniMap={false}
          onChange={onTextChange}
          onBlur={onTextChange}
          onEditorDidMount={onEditorDidMount}
        />
      </div>
      <Stack direction="row" gap={1} alignItems="center" wrap="wrap">
        <InlineLabel as="span" width="auto" transparent>
          Format
        </InlineLabel>
        <RadioButtonGroup aria-label="Format" options={FORMAT_OPTIONS} value={format} onChange={onFormatChange} />
        <Button
          icon={running && !stopping ? 'spinner' : 'play'}
          size="sm"
          aria-label="Run query"
          onClick={() => run(editorRef.current?.getValue() ?? latest.current.props.query.rawSql ?? '')}
        >
          Run query
        </Button>
        <Button
          variant="secondary"
          icon={stopping ? 'spinner' : 'square-shape'}
          size="sm"
          disabled={!running || stopping}
          tooltip={STOP_TOOLTIP}
          onClick={stop}
        >
          Stop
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
