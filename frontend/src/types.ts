import { DataSourceJsonData } from '@grafana/data';
import { DataQuery } from '@grafana/schema';

/** Shape of the result the back end builds, by the number it reads from the query's "format". */
export enum Format {
  TimeSeries = 0,
  Table = 1,
  Logs = 2,
}

/** The query model the back end reads: the SQL text before macro expansion and the result shape. */
export interface QueltQuery extends DataQuery {
  rawSql?: string;
  format?: Format;
}

export const DEFAULT_QUERY: Partial<QueltQuery> = {
  rawSql: '',
  format: Format.Table,
};

export const DEFAULT_CATALOG = 'quelt';
export const DEFAULT_ENGINE = 'spark';
export const BRANDED_ENGINE = 'kavrinEngine';
export const DEFAULT_ROW_LIMIT = 1000000;

/** Plain settings of a data source, as the back end reads them (all text but the row limit, timeout, decimals switch and reuse time). */
export interface QueltOptions extends DataSourceJsonData {
  region?: string;
  projectId?: string;
  catalog?: string;
  database?: string;
  queue?: string;
  engine?: string;
  /** Most rows a query returns; 0 means no limit. Absent means the back end's default. */
  rowLimit?: number;
  /** Seconds as a number, or a duration text such as "1m30s"; empty or 0 means no limit. */
  queryTimeout?: number | string;
  /** DECIMAL columns as float64 numbers (rounded past 15 significant digits) instead of text. */
  decimalsAsNumbers?: boolean;
  /** Minutes (fractions allowed) during which a finished job's result answers a query of the same SQL; 0 or absent: off. */
  resultReuseMinutes?: number;
  /** Keys saved in plain settings by older set-ups; the config page offers to move them. */
  ak?: string;
  sk?: string;
}

/** Settings that Grafana keeps encrypted and only hands to the back end. */
export interface QueltSecureOptions {
  ak?: string;
  sk?: string;
}
