// What a data source offers the editor and the settings page, through the real executable and
// the local emulator: Save & test that runs a job, the completion routes, decimals as numbers and
// the access key kept as a secret.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;

describe('health check, completion and settings', () => {
  let emulator;
  let plugin;
  let secureOnly;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    const { ak, sk, ...plain } = emulator.info.settings;
    secureOnly = (jsonData = {}, secure = {}) =>
      dataSource({ jsonData: { ...plain, ...jsonData }, secure: { ak, sk, ...secure } });
    plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
  });

  const jobs = () => [...emulator.service.jobs.values()];

  test('Save & test runs SELECT 1 as one job and reads its result from storage', async () => {
    const jobsBefore = jobs().length;
    const readsBefore = emulator.storage.requests.length;
    const health = await plugin.checkHealth(secureOnly());
    assert.equal(health.status, 'OK');
    assert.equal(health.message, 'Data source is working');
    const added = jobs().slice(jobsBefore);
    assert.deepEqual(added.map((j) => j.statement), ['SELECT 1']);
    const details = JSON.parse(health.jsonDetails);
    assert.equal(details.jobId, added[0].id);
    assert.equal(typeof details.seconds, 'number');
    assert.equal(details.message, undefined);
    const reads = emulator.storage.requests.slice(readsBefore);
    assert.ok(reads.some((r) => r.method === 'GET' && r.url.includes(`results/${added[0].id}/`) && r.url.endsWith('.csv')),
      `no result object read: ${JSON.stringify(reads)}`);
  });

  test('Save & test names the step that failed, and invalid settings contact nothing', async () => {
    const cases = [
      [secureOnly({}, { sk: 'wrong-secret' }), /^Signing in to the SQL service failed: .*Incorrect authentication information/],
      [secureOnly({ queue: 'no-such-queue' }), /^The test job \(SELECT 1\) failed: .*Queue no-such-queue does not exist/],
      [secureOnly({ queue: null }), /^queueName param should config in datasource$/],
    ];
    for (const [ds, message] of cases) {
      const jobsBefore = jobs().length;
      const health = await plugin.checkHealth(ds);
      assert.equal(health.status, 'ERROR');
      assert.match(health.message, message);
      assert.equal(jobs().length, jobsBefore);
    }
  });

  test('Save & test passes with a warning while a key sits in the plain settings', async () => {
    const { ak, sk } = emulator.info.settings;
    const cases = [
      [{ ak }, { sk }, /^The access key is stored in the plain settings/],
      [{ ak, sk }, {}, /^The access key and the secret key are stored in the plain settings/],
    ];
    for (const [plainKeys, secure] of cases) {
      const { ak: _a, sk: _s, ...plain } = emulator.info.settings;
      const health = await plugin.checkHealth(dataSource({ jsonData: { ...plain, ...plainKeys }, secure }));
      assert.equal(health.message, 'Data source is working');
      assert.match(JSON.parse(health.jsonDetails).message, cases.find((c) => c[0] === plainKeys)[2]);
    }
  });

  test('the completion routes answer from information_schema, once per five minutes', async () => {
    const ds = secureOnly();
    const post = (path, body) => plugin.callResource(ds, { path, method: 'POST', body: JSON.stringify(body) });
    const names = async (path, body) => {
      const answer = await post(path, body);
      assert.equal(answer.status, 200, answer.body);
      assert.deepEqual(answer.headers['Content-Type'], ['application/json']);
      return JSON.parse(answer.body);
    };
    const jobsBefore = jobs().length;
    assert.ok((await names('schemas', {})).includes('demo'));
    const tables = await names('tables', {});
    for (const table of ['all_types', 'metrics', 'text_types']) assert.ok(tables.includes(table), table);
    assert.deepEqual(await names('tables', { schema: 'demo' }), tables);
    assert.deepEqual(await names('columns', { database: 'demo', table: 'metrics' }), ['ts', 'host', 'dc', 'cpu', 'mem_used', 'requests', 'errors', 'healthy']);
    const statements = jobs().slice(jobsBefore).map((j) => j.statement);
    assert.equal(statements.length, 4);
    assert.match(statements[1], /^SELECT table_name FROM information_schema\.tables WHERE table_catalog = 'quelt' AND table_schema = 'demo'/);

    // The same questions again: answered from memory, no job.
    assert.deepEqual(await names('tables', { database: 'demo' }), tables);
    assert.deepEqual(await names('columns', { database: 'demo', table: 'metrics' }), ['ts', 'host', 'dc', 'cpu', 'mem_used', 'requests', 'errors', 'healthy']);
    assert.equal(jobs().length, jobsBefore + 4);

    const noTable = await post('columns', { database: 'demo' });
    assert.equal(noTable.status, 400);
    assert.match(noTable.body, /^a table is required/);
    const failed = await plugin.callResource(secureOnly({ queue: 'no-such-queue' }), { path: 'tables', method: 'POST', body: '{}' });
    assert.equal(failed.status, 502);
    assert.match(failed.body, /Queue no-such-queue does not exist/);
  });

  test('decimals are text by default and float64 numbers on request, with a rounding notice', async () => {
    const sql = 'SELECT c_decimal FROM all_types ORDER BY id';
    const run = async (ds, rawSql) => (await plugin.queryData(ds, [{ refId: 'A', json: { rawSql, format: 1 } }])).A;
    const text = await run(secureOnly(), sql);
    assert.equal(text.error, '');
    assert.equal(text.frames[0].fields[0].type, 'string');
    assert.deepEqual(text.frames[0].fields[0].values, ['12.30', '-99999999.99', null, '0.00']);

    const numbers = secureOnly({ decimalsAsNumbers: true });
    const number = await run(numbers, sql);
    assert.equal(number.error, '');
    assert.equal(number.frames[0].fields[0].type, 'float64');
    assert.deepEqual(number.frames[0].fields[0].values, [12.3, -99999999.99, null, 0]);
    assert.equal(number.frames[0].meta.notices, undefined);

    const rounded = await run(numbers, "SELECT CAST('1234567890123456.78' AS DECIMAL(18,2)) AS big, CAST(1.5 AS DECIMAL(3,1)) AS small");
    assert.equal(rounded.error, '');
    assert.deepEqual(rounded.frames[0].fields.map((f) => f.values), [[1234567890123456.8], [1.5]]);
    assert.deepEqual(rounded.frames[0].meta.notices, [{ severity: 'warning',
      text: 'column big: 1 value has more than 15 significant digits and was rounded to the nearest float64 value' }]);
  });

  test('the access key is read from the secure settings', async () => {
    const { A } = await plugin.queryData(secureOnly(), [{ refId: 'A', json: { rawSql: 'SELECT 42 AS answer', format: 1 } }]);
    assert.equal(A.error, '');
    assert.deepEqual(A.frames[0].fields[0].values, [42]);
  });
});
