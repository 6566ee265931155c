import { of } from 'rxjs';
import { createDataFrame, DataQueryRequest, DataSourceInstanceSettings, ScopedVars } from '@grafana/data';
import { setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { DataSource } from './datasource';
import { Format, QueltOptions, QueltQuery } from './types';

// Dashboard variables as Grafana's template service hands them to a formatter; names it does not
// know (such as the $__time macros) stay in the text.
const VARIABLES: Record<string, { value: string | string[]; multi?: boolean; includeAll?: boolean }> = {
  host: { value: ['web-1', "o'brien"], multi: true },
  zone: { value: 'eu', multi: true },
  env: { value: "status = 'open'", multi: false },
  all: { value: ['a', 'b'], includeAll: true },
};
setTemplateSrv({
  replace: (target: string, _scopedVars: ScopedVars, format: (value: unknown, variable?: object) => string) =>
    target
      .replace('$__limit', format('10', undefined))
      .replace(/\$(\w+)/g, (text, name) => (name in VARIABLES ? format(VARIABLES[name].value, VARIABLES[name]) : text)),
} as unknown as TemplateSrv);

const ds = new DataSource({ id: 1, uid: 'q', type: 'quelt-datasource', name: 'Quelt', jsonData: {} } as DataSourceInstanceSettings<QueltOptions>);

describe('DataSource', () => {
  it.each([
    ['multi-value: quoted list, quotes doubled', 'host IN ($host)', "host IN ('web-1','o''brien')"],
    ['multi-value with one value selected', 'zone IN ($zone)', "zone IN ('eu')"],
    ['include-all', 'x IN ($all)', "x IN ('a','b')"],
    ['single value: as written', 'WHERE $env', "WHERE status = 'open'"],
    ["Grafana's own variables, which have no model", 'LIMIT $__limit', 'LIMIT 10'],
    [
      'time macros stay for the back end',
      'WHERE $__timeFilter(ts) AND $__timeGroup(ts, hour) AND zone IN ($zone)',
      "WHERE $__timeFilter(ts) AND $__timeGroup(ts, hour) AND zone IN ('eu')",
    ],
  ])('applyTemplateVariables, %s', (_, rawSql, expected) => {
    const query = { refId: 'A', rawSql, format: Format.TimeSeries };
    expect(ds.applyTemplateVariables(query, {})).toEqual({ ...query, rawSql: expected });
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

  it('metricFindQuery reports the failure of the query', async () => {
    jest.spyOn(ds, 'query').mockReturnValue(of({ data: [], errors: [{ message: 'no such table' }] }));
    await expect(ds.metricFindQuery('select x from nowhere')).rejects.toThrow('no such table');
  });
});
