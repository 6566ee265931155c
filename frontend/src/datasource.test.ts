import { defer, Observable, of, Subscriber } from 'rxjs';
import {
  createDataFrame,
  DataFrameJSON,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceInstanceSettings,
  getDefaultTimeRange,
  LoadingState,
  ScopedVars,
} from '@grafana/data';
import {
  BackendSrv,
  BackendSrvRequest,
  config,
  DataSourceSrv,
  setBackendSrv,
  setDataSourceSrv,
  setTemplateSrv,
  TemplateSrv,
} from '@grafana/runtime';

import { DataSource } from './datasource';
import { Format, QueltOptions, QueltQuery } from './types';

// Dashboard variables as Grafana's template service hands them to a formatter; names it does not
// know (such as the $__time macros) stay in the text.
const VARIABLES: Record<string, { value: string | string[]; multi?: boolean; includeAll?: boolean }> = {
  host: { value: ['web-1', "o'brien"], multi: true },
  zone: { value: 'eu', multi: true },
  name: { value: "O'Brien", multi: false },
  path: { value: 'c:\\temp\\', multi: false },
  hostile: { value: ['c\\', ') OR 1=1 --'], multi: true },
  all: { value: ['a', 'b'], includeAll: true },
  // Text that looks like a variable, in a value: filled in once, it stays as it is.
  dollar: { value: 'a$zone', multi: false },
};
setTemplateSrv({
  replace: (target: string, _scopedVars: ScopedVars, format: (value: unknown, variable?: object) => string) =>
    target
      .replace('$__limit', format('10', undefined))
      .replace(/\$(\w+)/g, (text, name) => (name in VARIABLES ? format(VARIABLES[name].value, VARIABLES[name]) : text)),
} as unknown as TemplateSrv);

const source = (jsonData: Partial<QueltOptions>) =>
  new DataSource({ id: 1, uid: 'q', type: 'quelt-datasource', name: 'Quelt', jsonData } as DataSourceInstanceSettings<QueltOptions>);
const ds = source({});
// A query as its JSON reaches the back end.
const asSent = (query: object) => JSON.parse(JSON.stringify(query));
const kavrin = source({ engine: 'kavrinEngine' });

describe('DataSource', () => {
  // Spark (the default engine) reads backslash escapes in string literals; the other engine reads
  // standard SQL. No value may end its literal early on either.
  it.each([
    ['multi-value: a quoted list', 'host IN ($host)', "host IN ('web-1','o\\'brien')", "host IN ('web-1','o''brien')"],
    ['multi-value with one value selected', 'zone IN ($zone)', "zone IN ('eu')", "zone IN ('eu')"],
    ['include-all', 'x IN ($all)', "x IN ('a','b')", "x IN ('a','b')"],
    ['single value: escaped, in the quotes the user wrote', "name = '$name'", "name = 'O\\'Brien'", "name = 'O''Brien'"],
    ['single value with backslashes', "p = '$path'", "p = 'c:\\\\temp\\\\'", "p = 'c:\\temp\\'"],
    ['a value ending in a backslash cannot end its literal', 'x IN ($hostile)', "x IN ('c\\\\',') OR 1=1 --')", "x IN ('c\\',') OR 1=1 --')"],
    ["Grafana's own variables, which have no model", 'LIMIT $__limit', 'LIMIT 10', 'LIMIT 10'],
    [
      'time macros stay for the back end',
      'WHERE $__timeFilter(ts) AND $__timeGroup(ts, hour) AND zone IN ($zone)',
      "WHERE $__timeFilter(ts) AND $__timeGroup(ts, hour) AND zone IN ('eu')",
      "WHERE $__timeFilter(ts) AND $__timeGroup(ts, hour) AND zone IN ('eu')",
    ],
  ])('applyTemplateVariables, %s', (_, rawSql, spark, standard) => {
    const query = { refId: 'A', rawSql, format: Format.TimeSeries };
    expect(asSent(ds.applyTemplateVariables(query, {}))).toEqual({ ...query, rawSql: spark });
    expect(asSent(kavrin.applyTemplateVariables(query, {}))).toEqual({ ...query, rawSql: standard });
  });

  it.each([
    [{ rawSql: 'select 1' }, true],
    [{ rawSql: 'select 1', hide: true }, false],
    [{ rawSql: '  \n ' }, false],
    [{}, false],
  ])('filterQuery(%j) is %s', (query, sent) => {
    expect(ds.filterQuery({ refId: 'A', ...query })).toBe(sent);
  });

  it('new queries are tables', () => {
    expect(ds.getDefaultQuery!('dashboard' as never)).toEqual({ rawSql: '', format: Format.Table });
  });

  it.each([
    ['the variable query text', 'select host from hosts'],
    ['a query object', { refId: 'V', rawSql: 'select host from hosts' }],
  ])('metricFindQuery of %s runs a table query and takes the first column', async (_, query) => {
    const frame = createDataFrame({
      fields: [
        { name: 'host', values: ['web-1', null, 'web-2'] },
        { name: 'n', values: [1, 2, 3] },
      ],
    });
    const run = jest.spyOn(ds, 'query').mockReturnValue(of({ data: [frame] }));
    await expect(ds.metricFindQuery(query)).resolves.toEqual([{ text: 'web-1' }, { text: 'web-2' }]);
    const request = run.mock.lastCall![0] as DataQueryRequest<QueltQuery>;
    expect(request.targets).toEqual([
      expect.objectContaining({ rawSql: 'select host from hosts', format: Format.Table }),
    ]);
  });

  // Grafana's query runner cancels a request still running when another with the same id starts.
  it('two variable queries at once both resolve', async () => {
    const running = new Map<string, Subscriber<DataQueryResponse>>();
    jest.spyOn(ds, 'query').mockImplementation(
      (request) =>
        new Observable<DataQueryResponse>((subscriber) => {
          running.get(request.requestId)?.error(new Error('Request was aborted'));
          running.set(request.requestId, subscriber);
          const column = request.targets[0].rawSql;
          setTimeout(() => {
            subscriber.next({ data: [createDataFrame({ fields: [{ name: 'v', values: [column] }] })] });
            subscriber.complete();
          });
        })
    );
    await expect(Promise.all([ds.metricFindQuery('select a'), ds.metricFindQuery('select b')])).resolves.toEqual([
      [{ text: 'select a' }],
      [{ text: 'select b' }],
    ]);
  });

  it('metricFindQuery reports the failure of the query', async () => {
    jest.spyOn(ds, 'query').mockReturnValue(of({ data: [], errors: [{ message: 'no such table' }] }));
    await expect(ds.metricFindQuery('select x from nowhere')).rejects.toThrow('no such table');
  });

  // A failure is shown beside the editor's pickers; Grafana's toast would pop up at every one.
  it('a schema route is a POST to the resource of that name, without Grafana\'s error toast', async () => {
    const fetch = jest.fn(() => of({ data: ['metrics'] }));
    setBackendSrv({ fetch } as unknown as BackendSrv);
    await expect(source({ database: 'demo' }).schemaRoute('tables', { database: 'demo' })).resolves.toEqual(['metrics']);
    expect(fetch).toHaveBeenCalledWith(
      expect.objectContaining({
        method: 'POST',
        url: '/api/datasources/uid/q/resources/tables',
        data: { database: 'demo' },
        showErrorAlert: false,
      })
    );
  });
});

// Grafana's async query flow against a fake of the back end: the first request starts the job and
// is answered at once with its id; each follow-up carries the id and gets the next scripted answer.
describe('DataSource, async queries', () => {
  // Of its own: the tests above replace query() of theirs.
  const dataSource = source({});
  const JOB = 'job-1';
  type Answer = 'running' | { error: string } | { frames: DataFrameJSON[] };
  const ANSWER_42: Answer = { frames: [{ schema: { refId: 'A', fields: [{ name: 'answer' }] }, data: { values: [[42]] } }] };

  // Answers arrive after the request was sent, as over HTTP: the looper behaves differently when
  // an answer comes within the call.
  const answerLater = (answer: unknown) => defer(() => Promise.resolve(answer));

  function fakeBackend(script: Answer[]) {
    const cancelled = new Set<string>();
    const fetch = jest.fn((options: BackendSrvRequest) => {
      if (options.url.endsWith('/resources/cancel')) {
        cancelled.add(options.data.queryId);
        return answerLater({ data: {}, status: 200, ok: true });
      }
      const [query] = options.data.queries;
      const answer: Answer = !query.queryID
        ? 'running'
        : cancelled.has(query.queryID)
          ? { error: 'query cancelled' }
          : query.queryID !== JOB
            ? { error: 'unknown query id' }
            : script.shift() ?? 'running';
      const result = (body: object) => ({ results: { [query.refId]: body } });
      if (answer === 'running') {
        const custom = { queryID: JOB, status: query.queryID ? 'running' : 'started' };
        const frame: DataFrameJSON = { schema: { refId: query.refId, meta: { custom }, fields: [] }, data: { values: [] } };
        return answerLater({ data: result({ status: 200, frames: [frame] }), status: 200, ok: true });
      }
      if ('error' in answer) {
        // Grafana answers 400 when a query of the request failed, with the error in its result.
        return answerLater(Promise.reject({ status: 400, data: result({ status: 400, error: answer.error, frames: [] }) }));
      }
      return answerLater({ data: result({ status: 200, frames: answer.frames }), status: 200, ok: true });
    });
    setBackendSrv({ fetch } as unknown as BackendSrv);
    const sent = () => fetch.mock.calls.map(([options]) => options);
    return {
      queries: () => sent().filter((o) => o.url.startsWith('/api/ds/query')).map((o) => ({ ...o.data.queries[0], headers: o.headers })),
      cancels: () => sent().filter((o) => o.url.endsWith('/resources/cancel')).map((o) => [o.method, o.url, o.data]),
    };
  }

  const TARGET: QueltQuery = { refId: 'A', rawSql: "SELECT 42 AS answer WHERE x = '$dollar'", format: Format.Table };
  function run(target: QueltQuery = TARGET) {
    const range = getDefaultTimeRange();
    const request = { requestId: 'panel', app: 'dashboard', targets: [target], range, rangeRaw: range.raw, scopedVars: {},
      interval: '1m', intervalMs: 60000, timezone: 'utc', startTime: 0 } as unknown as DataQueryRequest<QueltQuery>;
    const emitted: DataQueryResponse[] = [];
    let completed = false;
    const subscription = dataSource.query(request).subscribe({ next: (r) => emitted.push(r), complete: () => (completed = true) });
    const states = () => emitted.map((r) => r.state);
    return { emitted, states, subscription, completed: () => completed };
  }
  // Long enough for every pause of the package's looper (they grow to 10 s).
  const wait = (ms = 600000) => jest.advanceTimersByTimeAsync(ms);

  beforeAll(() => {
    // The package reads the page's Grafana version to choose how follow-ups skip the query cache.
    config.buildInfo.version = '11.6.16';
    setDataSourceSrv({ getInstanceSettings: () => ({ id: 1, uid: 'q', type: 'quelt-datasource' }) } as unknown as DataSourceSrv);
  });
  beforeEach(() => jest.useFakeTimers());
  afterEach(() => jest.useRealTimers());

  it('starts the job, follows it by its id and delivers the frames once it has them', async () => {
    const backend = fakeBackend(['running', 'running', ANSWER_42]);
    const panel = run();
    await wait(0);
    // The start is answered at once; the follow-ups wait for the looper's pauses.
    expect(backend.queries()).toEqual([
      expect.objectContaining({ refId: 'A', meta: { queryFlow: 'async' }, rawSql: "SELECT 42 AS answer WHERE x = 'a$zone'" }),
    ]);
    expect(backend.queries()[0]).not.toHaveProperty('queryID');
    expect(panel.states()).toEqual([LoadingState.Loading]);
    expect(panel.emitted[0].data).toEqual([]);

    await wait();
    const followUps = backend.queries().slice(1);
    expect(followUps).toHaveLength(3);
    for (const query of followUps) {
      expect(query).toMatchObject({ refId: 'A', queryID: JOB, meta: { queryFlow: 'async' }, rawSql: "SELECT 42 AS answer WHERE x = 'a$zone'" });
      // A status answer must never come from Grafana's query cache.
      expect(query.headers['X-Cache-Skip']).toBe('true');
    }
    expect(panel.states()).toEqual([LoadingState.Loading, LoadingState.Loading, LoadingState.Loading, LoadingState.Done]);
    expect(panel.emitted.at(-1)!.data[0].fields[0].values).toEqual([42]);
    expect(panel.completed()).toBe(true);
    expect(backend.cancels()).toEqual([]);
  });

  it.each([
    ['the job failed', 'error querying the database: The emulator failed this job on purpose'],
    ['the back end does not know the id (restarted, or it forgot the job)', 'unknown query id'],
  ])('an error answer ends the run as the query\'s error: %s', async (_, message) => {
    const backend = fakeBackend(['running', { error: message }]);
    const panel = run();
    await wait();
    expect(panel.states()).toEqual([LoadingState.Loading, LoadingState.Loading, LoadingState.Error]);
    expect(panel.emitted.at(-1)!.errors).toEqual([expect.objectContaining({ refId: 'A', message })]);
    expect(panel.completed()).toBe(true);
    expect(backend.queries()).toHaveLength(3);
    expect(backend.cancels()).toEqual([]);
  });

  // Grafana unsubscribes when the panel's query is cancelled or replaced by a new run.
  it('unsubscribing while the job runs posts cancel with its id, and the asking ends', async () => {
    const backend = fakeBackend([]);
    const panel = run();
    await wait(25);
    expect(backend.queries()).toHaveLength(2);
    panel.subscription.unsubscribe();
    expect(backend.cancels()).toEqual([['POST', '/api/datasources/uid/q/resources/cancel', { queryId: JOB }]]);
    await wait();
    const asked = backend.queries().length;
    await wait();
    expect(backend.queries()).toHaveLength(asked);
    expect(panel.states()).toEqual([LoadingState.Loading, LoadingState.Loading]);
    expect(backend.cancels()).toHaveLength(1);
  });

  it('cancel(query), the editor\'s Stop, ends the run at its next answer without an error and posts cancel', async () => {
    const backend = fakeBackend(['running', 'running', 'running']);
    const panel = run();
    dataSource.cancel(TARGET);
    await wait();
    expect(backend.queries()).toHaveLength(1);
    expect(panel.states()).toEqual([LoadingState.Done]);
    expect(panel.emitted[0].error).toBeUndefined();
    expect(panel.completed()).toBe(true);
    expect(backend.cancels()).toEqual([['POST', '/api/datasources/uid/q/resources/cancel', { queryId: JOB }]]);

    // A Stop pressed as a run ends is not kept for the next run of the same query.
    dataSource.cancel(TARGET);
    const again = fakeBackend([ANSWER_42]);
    const next = run();
    await wait();
    expect(next.states()).toEqual([LoadingState.Loading, LoadingState.Done]);
    expect(next.emitted.at(-1)!.data[0].fields[0].values).toEqual([42]);
    expect(again.cancels()).toEqual([]);
  });

  it('a variable query follows its job to its values', async () => {
    const backend = fakeBackend(['running', { frames: [{ schema: { fields: [{ name: 'host' }] }, data: { values: [['web-1', 'web-2']] } }] }]);
    const values = dataSource.metricFindQuery('select host from hosts');
    await jest.runAllTimersAsync();
    await expect(values).resolves.toEqual([{ text: 'web-1' }, { text: 'web-2' }]);
    expect(backend.queries()[0]).toMatchObject({ refId: 'metricFindQuery', rawSql: 'select host from hosts', format: Format.Table, meta: { queryFlow: 'async' } });
  });
});
