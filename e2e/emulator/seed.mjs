// Tables the emulator starts with, in the database "demo" of the catalog "quelt":
//
// metrics      one row per host and minute over the three days before `metricsEnd` (default: now,
//              cut to the minute): ts TIMESTAMP, host VARCHAR, dc VARCHAR, cpu DOUBLE,
//              mem_used BIGINT, requests INTEGER, errors SMALLINT, healthy BOOLEAN.
//              Four hosts; values are a pure function of (host, minute), so tests can recompute
//              them: see metricValues below.
// all_types    every type of the service, one column each, three rows: ordinary values, edge
//              values (extremes, text that needs quoting) and a row of NULLs. The CHAR and VARCHAR
//              columns hold NULL only; text_types has their values.
// text_types   CHAR(8) and VARCHAR(32) columns with values, beside a STRING column.
import { DuckDBTimestampValue } from '@duckdb/node-api';

export const CATALOG = 'quelt';
export const DATABASE = 'demo';
export const HOSTS = ['web-1', 'web-2', 'db-1', 'cache-1'];
export const METRIC_DAYS = 3;

// Column types that DuckDB keeps as VARCHAR but the service reports with their length.
export const DECLARED_TYPES = new Map([
  ['c_char', 'char(8)'],
  ['c_varchar', 'varchar(32)'],
]);

// The values of host number h at minute m since the start of the series.
export function metricValues(h, m) {
  const phase = (2 * Math.PI * m) / 1440;
  const cpu = Math.round((35 + 10 * h + 20 * Math.sin(phase + h)) * 100) / 100;
  const memUsed = 4_000_000_000 + h * 500_000_000 + ((m * 7919 + h * 104729) % 200_000_000);
  const requests = 100 + h * 25 + Math.round(50 * Math.cos(phase));
  const errors = (m + h) % 97 === 0 ? 3 : (m * 31 + h) % 211 === 0 ? 1 : 0;
  return { cpu, memUsed, requests, errors, healthy: errors < 3 };
}

export async function seed(connection, { metricsEnd = Date.now() } = {}) {
  const end = Math.floor(metricsEnd / 60000) * 60000;
  const start = end - METRIC_DAYS * 1440 * 60000;
  await connection.run(`
    ATTACH ':memory:' AS ${CATALOG};
    CREATE SCHEMA ${CATALOG}.${DATABASE};
    USE ${CATALOG}.${DATABASE};
    CREATE TABLE metrics (ts TIMESTAMP, host VARCHAR, dc VARCHAR, cpu DOUBLE, mem_used BIGINT,
                          requests INTEGER, errors SMALLINT, healthy BOOLEAN);
  `);
  const appender = await connection.createAppender('metrics', DATABASE, CATALOG);
  for (let m = 0; m < METRIC_DAYS * 1440; m++) {
    const micros = BigInt(start + m * 60000) * 1000n;
    HOSTS.forEach((host, h) => {
      const v = metricValues(h, m);
      appender.appendTimestamp(new DuckDBTimestampValue(micros));
      appender.appendVarchar(host);
      appender.appendVarchar(h < 2 ? 'east' : 'west');
      appender.appendDouble(v.cpu);
      appender.appendBigInt(BigInt(v.memUsed));
      appender.appendInteger(v.requests);
      appender.appendSmallInt(v.errors);
      appender.appendBoolean(v.healthy);
      appender.endRow();
    });
  }
  appender.closeSync();

  await connection.run(String.raw`
    CREATE TABLE all_types (
      id INTEGER, c_bigint BIGINT, c_double DOUBLE, c_boolean BOOLEAN, c_string VARCHAR,
      c_decimal DECIMAL(10,2), c_map MAP(VARCHAR, INTEGER), c_array INTEGER[], c_tinyint TINYINT,
      c_smallint SMALLINT, c_int INTEGER, c_float FLOAT, c_char VARCHAR, c_varchar VARCHAR,
      c_date DATE, c_timestamp TIMESTAMP, c_binary BLOB, c_struct STRUCT(a INTEGER, b VARCHAR));
    INSERT INTO all_types VALUES
      (1, 1234567890123, 3.25, true, 'hello', 12.30, MAP {'a': 1, 'b': 2}, [1, 2, 3], 7, 300,
       70000, 1.5, NULL, NULL, DATE '2024-03-09', TIMESTAMP '2024-03-09 07:05:00.120',
       'abc'::BLOB, {'a': 1, 'b': 'x'}),
      (2, -9223372036854775808, -1.0e-300, false, 'a,b "c" \ d' || chr(10) || 'line 2', -99999999.99,
       MAP {'k,1': NULL}, [], -128, -32768, 2147483647, -3.4028235e38, NULL, NULL,
       DATE '1969-12-31', TIMESTAMP '1969-12-31 23:59:59.999', '\x00\x7F,"'::BLOB, {'a': NULL, 'b': 'y"z'}),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
      (4, 0, 0.0, true, '', 0.00, MAP {}, [NULL], 0, 0, 0, 0.0, NULL, NULL, DATE '2000-02-29',
       TIMESTAMP '1970-01-01 00:00:00', ''::BLOB, {'a': 0, 'b': ''});

    CREATE TABLE text_types (id INTEGER, c_char VARCHAR, c_varchar VARCHAR, c_string VARCHAR);
    INSERT INTO text_types VALUES (1, 'abc', 'varying text', 'plain'), (2, NULL, NULL, NULL);
  `);
  return { metricsStart: start, metricsEnd: end };
}
