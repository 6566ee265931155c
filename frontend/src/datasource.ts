import {
  CoreApp,
  DataQueryRequest,
  DataSourceInstanceSettings,
  getDefaultTimeRange,
  LegacyMetricFindQueryOptions,
  MetricFindValue,
  ScopedVars,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';
import { lastValueFrom } from 'rxjs';

import { DEFAULT_QUERY, Format, QueltOptions, QueltQuery } from './types';

/** What the formatter needs to know of a dashboard variable. */
interface VariableShape {
  multi?: boolean;
  includeAll?: boolean;
}

/** A SQL string literal: single quotes around, and every quote inside doubled. */
function quoteLiteral(value: string): string {
  return `'${value.replace(/'/g, "''")}'`;
}

/**
 * Writes a dashboard variable's value into SQL text the way Grafana's own SQL data sources do:
 * a multi-value or include-all variable becomes a list of quoted strings ('a','b') that fits in
 * IN (...); a single value is written as it is, so that a variable may hold a piece of SQL
 * (${var:sqlstring} quotes one when it should be a string). Grafana's built-in variables come
 * without a variable model.
 */
export function formatSqlVariable(value: unknown, variable?: VariableShape): string {
  if (Array.isArray(value)) {
    return value.map((v) => quoteLiteral(String(v))).join(',');
  }
  if (typeof value === 'string' && (variable?.multi || variable?.includeAll)) {
    return quoteLiteral(value);
  }
  return String(value);
}

export class DataSource extends DataSourceWithBackend<QueltQuery, QueltOptions> {
  constructor(instanceSettings: DataSourceInstanceSettings<QueltOptions>) {
    super(instanceSettings);
    // Annotation queries use the query editor and run through the back end like any query.
    this.annotations = {};
  }

  getDefaultQuery(_: CoreApp): Partial<QueltQuery> {
    return DEFAULT_QUERY;
  }

  /** Hidden queries and queries without SQL are never sent: each would start a job. */
  filterQuery(query: QueltQuery): boolean {
    return !query.hide && (query.rawSql ?? '').trim() !== '';
  }

  /** Dashboard variables are filled in here; the $__time macros are left to the back end. */
  applyTemplateVariables(query: QueltQuery, scopedVars: ScopedVars): QueltQuery {
    return {
      ...query,
      rawSql: getTemplateSrv().replace(query.rawSql ?? '', scopedVars, formatSqlVariable),
    };
  }

  /**
   * Values of a query variable: the variable's SQL runs through the back end as a table and the
   * first column gives the values. Grafana passes the SQL as text (the variable's query field).
   */
  async metricFindQuery(query: QueltQuery | string, options?: LegacyMetricFindQueryOptions): Promise<MetricFindValue[]> {
    const rawSql = typeof query === 'string' ? query : query?.rawSql ?? '';
    const target: QueltQuery = { refId: 'metricFindQuery', rawSql, format: Format.Table };
    const range = options?.range ?? getDefaultTimeRange();
    const request = {
      app: CoreApp.Unknown,
      requestId: 'quelt-variable',
      targets: [target],
      range,
      rangeRaw: range.raw,
      scopedVars: options?.scopedVars ?? {},
      interval: '1s',
      intervalMs: 1000,
      timezone: 'utc',
      startTime: Date.now(),
    } as DataQueryRequest<QueltQuery>;

    const response = await lastValueFrom(this.query(request));
    const failure = response.errors?.[0] ?? response.error;
    if (failure) {
      throw new Error(failure.message ?? 'The variable query failed');
    }
    const field = response.data[0]?.fields?.[0];
    if (!field) {
      return [];
    }
    return Array.from(field.values as unknown[])
      .filter((value) => value !== null && value !== undefined)
      .map((value) => ({ text: String(value) }));
  }
}
