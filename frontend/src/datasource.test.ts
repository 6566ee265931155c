import { Observable, of, Subscriber } from 'rxjs';
import { createDataFrame, DataQueryRequest, DataQueryResponse, DataSourceInstanceSettings, ScopedVars } from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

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
    expect(ds.applyTemplateVariables(query, {})).toEqual({ ...query, rawSql: spark });
    expect(kavrin.applyTemplateVariables(query, {})).toEqual({ ...query, rawSql: standard });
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
