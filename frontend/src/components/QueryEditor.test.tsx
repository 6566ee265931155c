import React from 'react';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { DataSourceInstanceSettings, getDefaultTimeRange, LoadingState, PanelData } from '@grafana/data';

import { DataSource } from '../datasource';
import { Format, QueltOptions, QueltQuery } from '../types';
import { QueryEditor, STOP_TOOLTIP } from './QueryEditor';

// Monaco does not run in jsdom: a plain textarea stands in for CodeEditor here, with the same
// callbacks and the few editor and monaco calls the query editor makes. The real editor is
// covered by the browser test that loads the built module.js.
const mockEditor: { actions: any[]; providers: any[]; model?: any } = { actions: [], providers: [] };
jest.mock('@grafana/ui', () => {
  const mockReact = jest.requireActual('react');
  // Offsets in the text and monaco's 1-based line and column positions.
  const position = (text: string, offset: number) => {
    const lines = text.slice(0, offset).split('\n');
    return { lineNumber: lines.length, column: lines[lines.length - 1].length + 1 };
  };
  const offset = (text: string, lineNumber: number, column: number) =>
    text.split('\n').slice(0, lineNumber - 1).reduce((n, line) => n + line.length + 1, 0) + column - 1;
  return {
    ...jest.requireActual('@grafana/ui'),
    CodeEditor: ({ value, onChange, onBlur, onEditorDidMount }: any) => {
      const ref = mockReact.useRef(null);
      mockReact.useEffect(() => {
        const area = () => ref.current as HTMLTextAreaElement;
        const model = {
          getValue: () => area().value,
          getValueInRange: (r: any) =>
            area().value.slice(offset(area().value, r.startLineNumber, r.startColumn), offset(area().value, r.endLineNumber, r.endColumn)),
        };
        mockEditor.model = model;
        const editor = {
          getValue: () => area().value,
          getModel: () => model,
          addAction: (a: any) => mockEditor.actions.push(a),
          focus: () => area().focus(),
          getSelection: () => {
            const start = position(area().value, area().selectionStart);
            const end = position(area().value, area().selectionEnd);
            return { startLineNumber: start.lineNumber, startColumn: start.column, endLineNumber: end.lineNumber, endColumn: end.column };
          },
          executeEdits: (_: string, edits: any[]) => {
            for (const { range, text } of edits) {
              const v = area().value;
              const from = offset(v, range.startLineNumber, range.startColumn);
              area().value = v.slice(0, from) + text + v.slice(offset(v, range.endLineNumber, range.endColumn));
              area().selectionStart = area().selectionEnd = from + text.length;
            }
            onChange?.(area().value);
            return true;
          },
        };
        const languages = {
          CompletionItemKind: { Module: 8, Class: 5, Field: 3, Function: 1 },
          CompletionItemInsertTextRule: { InsertAsSnippet: 4 },
          registerCompletionItemProvider: (language: string, provider: any) => {
            const entry = { language, provider, disposed: false };
            mockEditor.providers.push(entry);
            return { dispose: () => (entry.disposed = true) };
          },
        };
        onEditorDidMount?.(editor, { KeyMod: { CtrlCmd: 2048 }, KeyCode: { Enter: 3 }, languages });
      }, []);
      return mockReact.createElement('textarea', {
        ref,
        defaultValue: value,
        onChange: (e: any) => onChange?.(e.target.value),
        onBlur: (e: any) => onBlur?.(e.target.value),
      });
    },
  };
});

// What the fake back end knows: databases, their tables and each table's columns.
const SCHEMA: Record<string, Record<string, string[]>> = {
  demo: { metrics: ['ts', 'host', 'cpu'], 'all types': ['id', 'select', 'Mixed'] },
  other: { events: ['ts', 'message'] },
};

type Body = { database?: string; table?: string };
// The schema routes' contract: a name list, or a rejection as Grafana's backend service makes it
// from a plain-text error answer.
function answer(path: string, body: Body): Promise<unknown> {
  const fail = (status: number, data: string) => Promise.reject({ status, data, statusText: 'error' });
  if (path === 'schemas') {
    return Promise.resolve(Object.keys(SCHEMA));
  }
  const tables = SCHEMA[body.database ?? 'demo'];
  if (!tables) {
    return fail(502, `database ${body.database} does not exist`);
  }
  if (path === 'tables') {
    return Promise.resolve(Object.keys(tables));
  }
  if (!body.table) {
    return fail(400, 'table is required');
  }
  return tables[body.table] ? Promise.resolve(tables[body.table]) : fail(502, `table ${body.table} does not exist`);
}

const QUERY: QueltQuery = { refId: 'A', rawSql: 'select 1', format: Format.Table };

function setup(query: QueltQuery = QUERY, jsonData: QueltOptions = { database: 'demo' }, routes = answer, data?: PanelData) {
  mockEditor.actions = [];
  mockEditor.providers = [];
  const datasource = new DataSource({
    id: 1,
    uid: 'q',
    type: 'quelt-datasource',
    name: 'Quelt',
    jsonData,
  } as DataSourceInstanceSettings<QueltOptions>);
  const postResource = jest
    .spyOn(datasource, 'postResource')
    .mockImplementation((path: string, body?: Body) => routes(path, body ?? {}) as Promise<any>);
  const onChange = jest.fn();
  const onRunQuery = jest.fn();
  const editor = (panel?: PanelData) => (
    <QueryEditor query={query} onChange={onChange} onRunQuery={onRunQuery} datasource={datasource} data={panel} />
  );
  const view = render(editor(data));
  // The panel's data changes as Grafana runs the query.
  const show = (panel: PanelData) => view.rerender(editor(panel));
  const textarea = within(screen.getByLabelText('Query text')).getByRole('textbox') as HTMLTextAreaElement;
  // The routes asked, as [path, body], in order.
  const asked = () => postResource.mock.calls.map(([path, body]) => [path, body]);
  return { onChange, onRunQuery, textarea, postResource, asked, view, show, datasource };
}

/** Puts `sql` in the editor with the cursor at "|" and asks for completion there. */
async function complete(textarea: HTMLTextAreaElement, sql: string) {
  const cursor = sql.indexOf('|');
  const text = sql.replace('|', '');
  fireEvent.change(textarea, { target: { value: text } });
  const lines = text.slice(0, cursor).split('\n');
  const position = { lineNumber: lines.length, column: lines[lines.length - 1].length + 1 };
  const [{ provider }] = mockEditor.providers;
  let result: any;
  await act(async () => {
    result = await provider.provideCompletionItems(mockEditor.model, position);
  });
  return result.suggestions as Array<Record<string, any>>;
}
const labels = (items: Array<Record<string, any>>) => items.map((item) => item.label);
const MACROS = ['$__timeFilter', '$__timeFrom', '$__timeTo', '$__timeGroup'];

describe('QueryEditor', () => {
  it.each([
    ['Time series', Format.TimeSeries],
    ['Table', Format.Table],
    ['Logs', Format.Logs],
  ])('"%s" writes format %d and runs the query', (label, format) => {
    const { onChange, onRunQuery } = setup({ ...QUERY, format: (format + 1) % 3 });
    fireEvent.click(within(screen.getByLabelText('Format')).getByLabelText(label));
    expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, format });
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  it('shows a query saved without a format as the time series the back end reads it as', () => {
    setup({ refId: 'A', rawSql: 'select 1' });
    expect(screen.getByRole('radio', { name: 'Time series' })).toBeChecked();
  });

  it.each([
    ['the Run query button', () => fireEvent.click(screen.getByRole('button', { name: 'Run query' }))],
    [
      'Ctrl/Cmd+Enter',
      () => {
        const action = mockEditor.actions.find((a) => a.keybindings?.includes(2048 | 3));
        action!.run({ getValue: () => 'select 2' });
      },
    ],
  ])('%s writes the text and runs the query', (_, act) => {
    const { onChange, onRunQuery, textarea } = setup();
    fireEvent.change(textarea, { target: { value: 'select 2' } });
    expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'select 2' });
    expect(onRunQuery).not.toHaveBeenCalled();
    act();
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  // Each run is a paid job: leaving the editor keeps the text but starts nothing.
  it('leaving the editor after a change writes the text and does not run the query', () => {
    const { onChange, onRunQuery, textarea } = setup();
    fireEvent.change(textarea, { target: { value: 'select 2' } });
    fireEvent.blur(textarea);
    expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'select 2' });
    expect(onRunQuery).not.toHaveBeenCalled();
  });

  describe('Stop', () => {
    const panel = (state: LoadingState, targets: QueltQuery[] = [QUERY]) =>
      ({ state, series: [], timeRange: getDefaultTimeRange(), request: { targets } }) as unknown as PanelData;
    const stopButton = () => screen.getByRole('button', { name: 'Stop' });
    // Grafana's Button keeps a disabled button with a tooltip focusable, disabled by aria only.
    const stoppable = () => stopButton().getAttribute('aria-disabled') !== 'true';

    it('is there while the panel loads, however the query was run, and stops the query as it was sent', () => {
      // The text was edited after the run: the data source knows the query by what was sent.
      const sent = { ...QUERY, rawSql: 'select 0', datasource: { type: 'quelt-datasource', uid: 'q' } };
      const { show, datasource, onRunQuery } = setup(QUERY, { database: 'demo' }, answer, panel(LoadingState.Done));
      const cancel = jest.spyOn(datasource, 'cancel');
      expect(stoppable()).toBe(false);
      show(panel(LoadingState.Loading, [{ refId: 'B', rawSql: 'select b' }, sent]));
      expect(stoppable()).toBe(true);
      fireEvent.click(stopButton());
      expect(cancel.mock.calls).toEqual([[sent]]);
      expect(onRunQuery).not.toHaveBeenCalled();
      // Pressed once: the query ends at its next answer.
      expect(stoppable()).toBe(false);
      fireEvent.click(stopButton());
      expect(cancel).toHaveBeenCalledTimes(1);
      show(panel(LoadingState.Done));
      expect(stoppable()).toBe(false);
      show(panel(LoadingState.Loading));
      expect(stoppable()).toBe(true);
    });

    it('says, before it can be pressed, that the job itself is left to the service', async () => {
      setup(QUERY, { database: 'demo' }, answer, panel(LoadingState.Done));
      fireEvent.mouseEnter(stopButton());
      expect(await screen.findByRole('tooltip')).toHaveTextContent(STOP_TOOLTIP);
      expect(STOP_TOOLTIP).toMatch(/job itself runs on to its end on the service, and is paid for/);
    });
  });

  it('shows the editor without asking the back end for anything', () => {
    const { postResource } = setup();
    expect(postResource).not.toHaveBeenCalled();
  });

  describe('completion', () => {
    it.each([
      ['after FROM: the tables of the default database, then the databases', 'SELECT * FROM |', ['metrics', 'all types', 'demo', 'other']],
      ['a second table after a comma', 'SELECT * FROM metrics m, al|', ['metrics', 'all types', 'demo', 'other']],
      ['after JOIN', 'SELECT * FROM metrics JOIN |', ['metrics', 'all types', 'demo', 'other']],
      ['after "database." in FROM: that database\'s tables', 'SELECT * FROM other.|', ['events']],
      ['in the select list: the columns of the table in FROM, then the macros', 'SELECT | FROM metrics', ['ts', 'host', 'cpu', ...MACROS]],
      [
        'columns of every table named, once each',
        'SELECT * FROM metrics m JOIN other.events e ON m.ts = e.ts WHERE |',
        ['ts', 'host', 'cpu', 'message', ...MACROS],
      ],
      ['after an alias and a dot: that table\'s columns alone', 'SELECT e.| FROM metrics m JOIN other.events e', ['ts', 'message']],
      ['after "table." without an alias', 'SELECT metrics.| FROM metrics', ['ts', 'host', 'cpu']],
      ['after "database.table."', 'SELECT other.events.| FROM other.events', ['ts', 'message']],
      ['a quoted table name', 'SELECT | FROM `all types`', ['id', 'select', 'Mixed', ...MACROS]],
      ['a table name in another case', 'SELECT | FROM METRICS', ['ts', 'host', 'cpu', ...MACROS]],
      ['a table the database does not have (yet)', 'SELECT | FROM metr', MACROS],
      ['after "$": the macros alone', 'SELECT * FROM metrics WHERE $__t|', MACROS],
      ['no table named yet: the macros alone', 'SELECT |', MACROS],
      ['nothing inside a string', "SELECT * FROM metrics WHERE host = 'FROM |", []],
      ['nothing inside a comment', 'SELECT * -- FROM |', []],
    ])('%s', async (_, sql, expected) => {
      const { textarea } = setup();
      expect(labels(await complete(textarea, sql))).toEqual(expected);
    });

    it('gives each kind of name its own kind, detail and insert text, and replaces only the word typed', async () => {
      const { textarea } = setup();
      const tables = await complete(textarea, 'SELECT * FROM al|');
      expect(tables.find((t) => t.label === 'all types')).toMatchObject({
        kind: 5,
        insertText: '`all types`',
        detail: 'table in demo',
        range: { startLineNumber: 1, startColumn: 15, endLineNumber: 1, endColumn: 17 },
      });
      expect(tables.find((t) => t.label === 'other')).toMatchObject({ kind: 8, insertText: 'other', detail: 'database' });
      const columns = await complete(textarea, 'SELECT * FROM metrics m JOIN other.events e WHERE t|');
      expect(columns.find((c) => c.label === 'ts')).toMatchObject({ kind: 3, insertText: 'ts', detail: 'column of metrics, events' });
      // Columns come before the macros.
      const order = [...columns].sort((a, b) => a.sortText.localeCompare(b.sortText)).map((c) => c.label);
      expect(order.indexOf('ts')).toBeLessThan(order.indexOf('$__timeFilter'));
    });

    it('offers each macro with its arguments as tab stops and its help text', async () => {
      const { textarea } = setup();
      const items = await complete(textarea, 'SELECT * FROM metrics\nWHERE $__|');
      expect(items.find((m) => m.label === '$__timeFilter')).toMatchObject({
        kind: 1,
        insertText: '\\$__timeFilter(${1:col})',
        insertTextRules: 4,
        detail: '$__timeFilter(col)',
        documentation: "Expands to: col >= 'YYYY-MM-DD HH:MM:SS' AND col <= 'YYYY-MM-DD HH:MM:SS'",
        range: { startLineNumber: 2, startColumn: 7, endLineNumber: 2, endColumn: 10 },
      });
      expect(items.find((m) => m.label === '$__timeGroup')).toMatchObject({
        insertText: '\\$__timeGroup(${1:col}, ${2:unit})',
        documentation: expect.stringContaining('from unit (minute, hour, day, month or year) upwards'),
      });
    });

    it.each([
      ['spark (the default)', undefined, '`all types`', '`select`', 'Mixed'],
      ['spark', 'spark', '`all types`', '`select`', 'Mixed'],
      ['kavrinEngine', 'kavrinEngine', '"all types"', '"select"', '"Mixed"'],
    ])('quotes names only where %s needs it', async (_, engine, table, reserved, mixed) => {
      const { textarea } = setup(QUERY, { database: 'demo', engine });
      const tables = await complete(textarea, 'SELECT * FROM |');
      expect(tables.map((t) => t.insertText)).toEqual(['metrics', table, 'demo', 'other']);
      const columns = await complete(textarea, 'SELECT | FROM `all types`');
      expect(columns.slice(0, 3).map((c) => c.insertText)).toEqual(['id', reserved, mixed]);
    });

    it('asks each route once for the editor\'s life, a request in flight included', async () => {
      const { textarea, asked } = setup();
      fireEvent.change(textarea, { target: { value: 'SELECT * FROM ' } });
      const [{ provider }] = mockEditor.providers;
      const at = { lineNumber: 1, column: 15 };
      await act(async () => {
        await Promise.all([provider.provideCompletionItems(mockEditor.model, at), provider.provideCompletionItems(mockEditor.model, at)]);
      });
      await complete(textarea, 'SELECT | FROM metrics');
      await complete(textarea, 'SELECT m.| FROM metrics m');
      await complete(textarea, 'SELECT * FROM me|');
      expect(asked()).toEqual([
        ['tables', { database: 'demo' }],
        ['schemas', {}],
        ['columns', { database: 'demo', table: 'metrics' }],
      ]);
    });

    it('asks for the columns only of tables their database has, by the name it gives', async () => {
      const { textarea, asked } = setup();
      await complete(textarea, 'SELECT | FROM Metrics JOIN metr ON true JOIN other.nothing');
      expect(asked()).toEqual([
        ['tables', { database: 'demo' }],
        ['tables', { database: 'other' }],
        ['columns', { database: 'demo', table: 'metrics' }],
      ]);
    });

    it('waits for a route that is still running rather than answer without its names', async () => {
      let release: (names: string[]) => void = () => {};
      const routes = (path: string, body: Body) =>
        path === 'tables' ? new Promise<unknown>((resolve) => (release = resolve)) : answer(path, body);
      const { textarea } = setup(QUERY, { database: 'demo' }, routes);
      fireEvent.change(textarea, { target: { value: 'SELECT * FROM ' } });
      const [{ provider }] = mockEditor.providers;
      let settled = false;
      let pending: Promise<any> = Promise.resolve();
      await act(async () => {
        pending = provider.provideCompletionItems(mockEditor.model, { lineNumber: 1, column: 15 }).then((r: any) => {
          settled = true;
          return r;
        });
      });
      expect(settled).toBe(false);
      await act(async () => release(['metrics']));
      expect(labels((await pending).suggestions)).toEqual(['metrics', 'demo', 'other']);
    });

    it('shows a failed route under the pickers, offers no names from it and asks again only on "Try again"', async () => {
      const { textarea, asked } = setup(QUERY, { database: 'gone' });
      expect(labels(await complete(textarea, 'SELECT * FROM |'))).toEqual(['demo', 'other']);
      expect(screen.getByText('Tables of gone could not be loaded: database gone does not exist')).toBeInTheDocument();
      await complete(textarea, 'SELECT * FROM x|');
      expect(asked().filter(([path]) => path === 'tables')).toHaveLength(1);
      fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
      expect(screen.queryByText(/could not be loaded/)).not.toBeInTheDocument();
      await complete(textarea, 'SELECT * FROM |');
      expect(asked().filter(([path]) => path === 'tables')).toHaveLength(2);
    });

    it('answers for its own editor only and is removed with it', async () => {
      const { view } = setup();
      const [entry] = mockEditor.providers;
      expect(entry.language).toBe('sql');
      expect(await entry.provider.provideCompletionItems({ getValue: () => 'SELECT * FROM ' }, { lineNumber: 1, column: 15 })).toEqual({
        suggestions: [],
      });
      view.unmount();
      expect(entry.disposed).toBe(true);
    });
  });

  describe('pickers', () => {
    const open = (label: string) => fireEvent.keyDown(screen.getByRole('combobox', { name: label }), { key: 'ArrowDown' });

    it('the Table picker lists the default database\'s tables when opened and writes the one chosen at the cursor', async () => {
      const { textarea, onChange, asked, onRunQuery } = setup({ ...QUERY, rawSql: 'SELECT * FROM  WHERE x' });
      textarea.selectionStart = textarea.selectionEnd = 14;
      expect(asked()).toEqual([]);
      open('Table');
      expect(asked()).toEqual([['tables', { database: 'demo' }]]);
      fireEvent.click(await screen.findByText('all types'));
      expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'SELECT * FROM `all types` WHERE x' });
      expect(onRunQuery).not.toHaveBeenCalled();
    });

    it('a database picked is written, and its tables are written with it', async () => {
      const { textarea, onChange, asked } = setup({ ...QUERY, rawSql: '' });
      // The data source's own database is shown before any list is asked for.
      expect(screen.getByText('demo')).toBeInTheDocument();
      open('Database');
      fireEvent.click(await screen.findByText('other'));
      expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'other' });
      fireEvent.change(textarea, { target: { value: 'SELECT * FROM ' } });
      textarea.selectionStart = textarea.selectionEnd = 14;
      open('Table');
      fireEvent.click(await screen.findByText('events'));
      expect(onChange).toHaveBeenLastCalledWith({ ...QUERY, rawSql: 'SELECT * FROM other.events' });
      expect(asked()).toEqual([
        ['schemas', {}],
        ['tables', { database: 'other' }],
      ]);
    });

    it('shows that a list is loading, then its names', async () => {
      let release: (names: string[]) => void = () => {};
      setup(QUERY, { database: 'demo' }, () => new Promise((resolve) => (release = resolve)));
      open('Table');
      expect(await screen.findByText('Loading options...')).toBeInTheDocument();
      await act(async () => release(['metrics']));
      expect(await screen.findByText('metrics')).toBeInTheDocument();
    });

    it('a failed list shows the back end\'s message in the menu and under the pickers', async () => {
      setup(QUERY, { database: 'gone' });
      open('Table');
      expect(await screen.findByText('Could not load: database gone does not exist')).toBeInTheDocument();
      expect(screen.getByText('Tables of gone could not be loaded: database gone does not exist')).toBeInTheDocument();
    });
  });
});
