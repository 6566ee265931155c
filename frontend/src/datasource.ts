import {
  CoreApp,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceInstanceSettings,
  getDefaultTimeRange,
  LegacyMetricFindQueryOptions,
  MetricFindValue,
  ScopedVars,
} from '@grafana/data';
import { DatasourceWithAsyncBackend } from '@grafana/async-query-data';
import { getTemplateSrv } from '@grafana/runtime';
import { lastValueFrom, Observable } from 'rxjs';

import { DEFAULT_QUERY, Format, QueltOptions, QueltQuery } from './types';

/** What the formatter needs to know of a dashboard variable. */
interface VariableShape {
  multi?: boolean;
  includeAll?: boolean;
}

/** The engine the data source's statements run on; spark when none is set. */
const KAVRIN_ENGINE = 'kavrinEngine';

/**
 * The inside of a string literal of the engine: spark (the default) reads a backslash as an
 * escape, so every backslash and quote gets one (`\'`, `\\`); the other engine reads standard SQL,
 * where a quote is doubled. Either way no value can end its literal early.
 */
export function escapeLiteral(value: string, engine?: string): string {
  if (engine === KAVRIN_ENGINE) {
    return value.replace(/'/g, "''");
  }
  return value.replace(/[\\']/g, (c) => `\\${c}`);
}

function quoteLiteral(value: string, engine?: string): string {
  return `'${escapeLiteral(value, engine)}'`;
}

/**
 * A formatter for Grafana's template service that writes a dashboard variable's value into SQL
 * text as the engine reads it: a multi-value or include-all variable becomes a list of quoted
 * literals ('a','b') that fits in IN (...); a single value is escaped without quotes of its own,
 * for the user's own quotes ('$name'). `${var:raw}` still gives the text as it is. Grafana's
 * built-in variables come without a variable model.
 */
export function sqlVariableFormatter(engine?: string) {
  return (value: unknown, variable?: VariableShape): string => {
    if (Array.isArray(value)) {
      return value.map((v) => quoteLiteral(String(v), engine)).join(',');
    }
    if (typeof value === 'string' && (variable?.multi || variable?.includeAll)) {
      return quoteLiteral(value, engine);
    }
    return escapeLiteral(String(value), engine);
  };
}

// Grafana cancels a request still running when another with the same id starts: each variable
// query has an id of its own, so two variables of one dashboard never cancel each other.
let variableRequests = 0;

/**
 * Marks a query whose variables are filled in. The async flow fills them in before it hands the
 * query to Grafana's backend query, which fills them in again: a value holding text such as
 * `$zone` would then be expanded a second time, inside the literal it was written into. A symbol
 * travels with the object spreads on the way but never into the JSON sent to the back end.
 */
const FILLED = Symbol('quelt.variablesFilled');
type FilledQuery = QueltQuery & { [FILLED]?: true };

/**
 * Queries run asynchronously (Grafana's async query flow): the first request starts the job on
 * the service and answers at once with its id, and the panel then asks for the job's status by
 * that id, with growing pauses, until the frames or the failure come. No single HTTP request
 * lasts as long as the job, so no proxy cuts a long one, and the panel shows that it is loading.
 * `cancel(query)` (the editor's Stop) stops asking at the next answer and tells the back end to
 * forget the job; the service offers no way to cancel the job itself.
 */
export class DataSource extends DatasourceWithAsyncBackend<QueltQuery, QueltOptions> {
  private readonly formatVariable: ReturnType<typeof sqlVariableFormatter>;
  /** The engine the statements run on, as configured; empty means spark. */
  readonly engine?: string;
  /** The current database of every statement. */
  readonly database: string;

  constructor(instanceSettings: DataSourceInstanceSettings<QueltOptions>) {
    super(instanceSettings);
    this.engine = instanceSettings.jsonData?.engine;
    this.database = instanceSettings.jsonData?.database ?? '';
    this.formatVariable = sqlVariableFormatter(this.engine);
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
    if ((query as FilledQuery)[FILLED]) {
      return query;
    }
    const filled: FilledQuery = {
      ...query,
      rawSql: getTemplateSrv().replace(query.rawSql ?? '', scopedVars, this.formatVariable),
      [FILLED]: true,
    };
    return filled;
  }

  /**
   * A Stop pressed just as a run ended (or failed) stays recorded for the query and would stop
   * the next run of the same query at its first answer: each run starts without it.
   */
  doSingle(target: QueltQuery, request: DataQueryRequest<QueltQuery>): Observable<DataQueryResponse> {
    this.removeQuery(target);
    return super.doSingle(target, request);
  }

  /**
   * One of the back end's schema routes (schemas, tables, columns): each answer is a job on the
   * service. A failure is the caller's to show; Grafana's error toast stays out of the way.
   */
  schemaRoute(path: string, body: Record<string, string>): Promise<unknown> {
    return this.postResource(path, body, { showErrorAlert: false });
  }

  /**
   * Values of a query variable: the variable's SQL runs through the back end as a table and the
   * first column gives the values, from the last answer of its async flow. Grafana passes the SQL
   * as text (the variable's query field).
   */
  async metricFindQuery(query: QueltQuery | string, options?: LegacyMetricFindQueryOptions): Promise<MetricFindValue[]> {
    const rawSql = typeof query === 'string' ? query : query?.rawSql ?? '';
    const target: QueltQuery = { refId: 'metricFindQuery', rawSql, format: Format.Table };
    const range = options?.range ?? getDefaultTimeRange();
    const request = {
      app: CoreApp.Unknown,
      requestId: `quelt-variable-${++variableRequests}`,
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
