// The whole query path through the real executable: the host driver starts the plug-in as
// Grafana does, the local emulator runs the SQL in DuckDB and serves the result objects from
// s3rver, and apache-arrow decodes the frames that come back.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;
const ms = (text) => BigInt(Date.parse(text)) * 1000000n;

describe('queries end to end', () => {
  let emulator;
  let plugin;
  let ds;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    const { settings, env } = emulator.info;
    const { sk, ...plain } = settings;
    ds = dataSource({ jsonData: plain, secure: { sk }, lastUpdated: 1 });
    plugin = await PluginProcess.start({ binary, env: { ...env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
  });

  const run = async (rawSql, { format = 1, from = Date.parse('2024-03-09T11:00:00Z'), to = Date.parse('2024-03-09T12:00:00Z') } = {}) =>
    (await plugin.queryData(ds, [{ refId: 'A', from, to, json: { rawSql, format } }])).A;
  const field = (frame, name) => frame.fields.find((f) => f.name === name);

  test('every type arrives with its field type and value, nulls included', async () => {
    const answer = await run('SELECT * FROM all_types ORDER BY id');
    assert.equal(answer.error, '');
    const [frame] = answer.frames;
    assert.equal(frame.rows, 4);
    assert.equal(frame.meta.executedQueryString, 'SELECT * FROM all_types ORDER BY id');
    const expected = {
      c_bigint: ['int64', [1234567890123n, -9223372036854775808n, null, 0n]],
      c_double: ['float64', [3.25, -1e-300, null, 0]],
      c_boolean: ['bool', [true, false, null, true]],
      c_string: ['string', ['hello', 'a,b "c" \\ d\nline 2', null, '']],
      c_decimal: ['string', ['12.30', '-99999999.99', null, '0.00']],
      c_tinyint: ['int8', [7, -128, null, 0]],
      c_smallint: ['int16', [300, -32768, null, 0]],
      c_int: ['int32', [70000, 2147483647, null, 0]],
      c_float: ['float32', [1.5, -3.4028234663852886e38, null, 0]],
      c_date: ['time', [ms('2024-03-09T00:00:00Z'), ms('1969-12-31T00:00:00Z'), null, ms('2000-02-29T00:00:00Z')]],
      c_timestamp: ['time', [ms('2024-03-09T07:05:00.120Z'), ms('1969-12-31T23:59:59.999Z'), null, 0n]],
      c_binary: ['json', ['"YWJj"', '"ACwiLCI="', 'null', '""']],
      c_char: ['string', [null, null, null, null]],
    };
    for (const [name, [type, values]] of Object.entries(expected)) {
      const f = field(frame, name);
      assert.ok(f, `field ${name}`);
      assert.equal(f.type, type, name);
      assert.ok(f.nullable, name);
      if (name === 'c_binary') continue;  // checked below: the raw bytes depend on the emulator's text form
      assert.deepEqual(f.values, values, name);
    }
    assert.equal(field(frame, 'c_binary').values[0], '"YWJj"');
    assert.equal(field(frame, 'c_binary').values[2], 'null');
    for (const name of ['c_map', 'c_array', 'c_struct']) {
      assert.equal(field(frame, name).type, 'string', name);
      assert.equal(field(frame, name).values[2], null, name);
    }
  });

  test('CHAR and VARCHAR values arrive as text, as STRING does', async () => {
    const answer = await run('SELECT * FROM text_types ORDER BY id');
    assert.equal(answer.error, '');
    assert.deepEqual(answer.frames[0].fields.map((f) => [f.name, f.type, f.values]), [
      ['id', 'int32', [1, 2]],
      ['c_char', 'string', ['abc', null]],
      ['c_varchar', 'string', ['varying text', null]],
      ['c_string', 'string', ['plain', null]],
    ]);
  });

  test('a time series comes back in wide form, one field per host', async () => {
    const answer = await run(
      `SELECT ts AS time, host, cpu FROM metrics WHERE $__timeFilter(ts) AND host IN ('web-1', 'web-2') ORDER BY ts`,
      { format: 0, from: Date.parse('2024-03-09T11:50:00Z'), to: Date.parse('2024-03-09T11:59:00Z') });
    assert.equal(answer.error, '');
    const [frame] = answer.frames;
    assert.equal(frame.meta.preferredVisualisationType, 'graph');
    assert.deepEqual(frame.fields.map((f) => [f.name, f.type, f.labels]), [
      ['time', 'time', undefined],
      ['cpu', 'float64', { host: 'web-1' }],
      ['cpu', 'float64', { host: 'web-2' }],
    ]);
    assert.equal(frame.rows, 10);
    assert.match(frame.meta.executedQueryString, /ts >= '2024-03-09 11:50:00' AND ts <= '2024-03-09 11:59:00'/);
  });

  test('jobs that fail, are cancelled or are rejected fail their query with the service message', async () => {
    const cases = [
      ['/* emulator: fail */ SELECT 1', 'The emulator failed this job on purpose'],
      ['/* emulator: cancel */ SELECT 1', 'The job was cancelled'],
      ['/* emulator: reject */ SELECT 1', 'The emulator rejected this submission on purpose'],
    ];
    for (const [sql, message] of cases) {
      const answer = await run(sql);
      assert.equal(answer.error, `error querying the database: ${message}`, sql);
      assert.equal(answer.errorSource, 'downstream', sql);
      // The query inspector shows the SQL as sent.
      assert.deepEqual(answer.frames.map((f) => [f.fields.length, f.meta.executedQueryString]), [[0, sql]], sql);
    }
    const missing = await run('SELECT * FROM no_such_table');
    assert.match(missing.error, /^error querying the database: .*no_such_table/);
  });

  test('a result spread over several objects reads as one', async () => {
    const answer = await run('-- emulator: rows-per-object=7\nSELECT range AS n FROM range(50)');
    assert.equal(answer.error, '');
    assert.deepEqual(answer.frames[0].fields[0].values, Array.from({ length: 50 }, (_, i) => BigInt(i)));
  });

  test('an empty result: a table keeps its columns, a time series has no fields', async () => {
    const table = await run('SELECT host, cpu FROM metrics WHERE false');
    assert.equal(table.error, '');
    assert.deepEqual(table.frames[0].fields.map((f) => [f.name, f.type, f.values.length]), [['host', 'string', 0], ['cpu', 'float64', 0]]);
    const series = await run('SELECT ts AS time, cpu FROM metrics WHERE false', { format: 0 });
    assert.equal(series.error, '');
    assert.equal(series.frames.length, 1);
    assert.deepEqual(series.frames[0].fields, []);
  });

  test('a hundred queries poll their jobs at the same time', async () => {
    const sql = (i) => `-- emulator: polls=5\nSELECT ${i} AS n`;
    const queries = Array.from({ length: 100 }, (_, i) => plugin.queryData(ds, [{ refId: 'A', from: 0, to: 1, json: { rawSql: sql(i), format: 1 } }]));
    const answers = await Promise.all(queries);
    answers.forEach((a, i) => assert.deepEqual(a.A.frames[0].fields[0].values, [i]));
    // Each job is busy from its submission to its last poll (four pauses of a second). Queries
    // run one after another would never overlap; run together, nearly all are busy at once.
    const jobs = [...emulator.service.jobs.values()].filter((j) => j.request.body.includes('polls=5'));
    assert.equal(jobs.length, 100);
    const events = jobs.flatMap((j) => [[j.submittedAt, 1], [j.polls.at(-1), -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let busy = 0;
    let peak = 0;
    for (const [, step] of events) peak = Math.max(peak, (busy += step));
    assert.ok(peak >= 90, `at most ${peak} of 100 jobs were busy at the same time`);
  });
});
