// The SQL framework served through the host protocol over canned tables (the framework's test
// executable, testing/sqlds_fake_plugin): time series in wide form, tables, macro and
// connection-argument failures, resource paths and the health check, decoded with apache-arrow.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { RecordBatchReader } from 'apache-arrow';

import { PluginProcess, dataSource } from '../host-driver/driver.mjs';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary =
  process.env.QUELT_SQLDS_FAKE_PLUGIN ??
  join(process.env.QUELT_BUILD_DIR ?? join(repo, 'build'), 'testing', 'sqlds_fake_plugin',
    'sqlds_fake_plugin');

const from = Date.UTC(2024, 2, 9, 1, 0, 0);
const to = Date.UTC(2024, 2, 9, 2, 30, 0);
const t0 = BigInt(from) * 1000000n;
const minute = 60n * 1000000000n;

describe('SQL framework through the host', () => {
  let plugin;
  const ds = dataSource({ jsonData: { dsn: 'ok' } });
  const query = (json, refId = 'A') => plugin.queryData(ds, [{ refId, json, from, to }]).then((r) => r[refId]);

  before(async () => {
    assert.ok(existsSync(binary), `build the framework's test executable first: ${binary}`);
    plugin = await PluginProcess.start({ binary });
  });
  after(async () => { await plugin?.stop(); });

  // Each field's labels straight from the Arrow schema. apache-arrow's Table merges the metadata
  // of fields that share a name, and every series of a wide frame shares its value column's name.
  const fieldLabels = (refId, json) => new Promise((resolve, reject) => {
    const request = {
      pluginContext: { orgId: '1', pluginId: 'quelt-datasource', dataSourceInstanceSettings: ds },
      headers: {},
      queries: [{ refId, maxDataPoints: '100', intervalMS: '1000',
        timeRange: { fromEpochMS: String(from), toEpochMS: String(to) }, json: Buffer.from(JSON.stringify(json)) }],
    };
    plugin.data.QueryData(request, (error, response) => {
      if (error) return reject(error);
      const reader = RecordBatchReader.from(response.responses[refId].frames[0]);
      reader.open();
      resolve(reader.schema.fields.map((f) => (f.metadata.has('labels') ? JSON.parse(f.metadata.get('labels')) : undefined)));
    });
  });

  test('health check of a working data source', async () => {
    assert.deepEqual(await plugin.checkHealth(ds), { status: 'OK', message: 'Data source is working', jsonDetails: '' });
  });

  test('health check reports the open error and the creation error', async () => {
    const failing = dataSource({ jsonData: { dsn: 'fail:please define region param in datasource' } });
    assert.deepEqual(await plugin.checkHealth(failing),
      { status: 'ERROR', message: 'please define region param in datasource', jsonDetails: '' });
    const invalid = dataSource({ jsonData: { error: 'region param should config in datasource' } });
    const health = await plugin.checkHealth(invalid);
    assert.equal(health.status, 'ERROR');
    assert.equal(health.message, 'region param should config in datasource');
  });

  test('a long time series comes back wide, one field per host', async () => {
    const answer = await query({ rawSql: 'select time, host, cpu from metrics where $__timeFilter(time)' });
    assert.equal(answer.error, '');
    assert.equal(answer.frames.length, 1);
    const [frame] = answer.frames;
    assert.equal(frame.name, 'A');
    assert.equal(frame.meta.executedQueryString,
      "select time, host, cpu from metrics where time >= '2024-03-09T01:00:00Z' AND time <= '2024-03-09T02:30:00Z'");
    assert.equal(frame.meta.preferredVisualisationType, 'graph');
    assert.deepEqual(frame.fields.map((f) => [f.name, f.type]), [['time', 'time'], ['cpu', 'float64'], ['cpu', 'float64']]);
    assert.deepEqual(await fieldLabels('A', { rawSql: 'select time, host, cpu from metrics' }),
      [undefined, { host: 'a' }, { host: 'b' }]);
    assert.deepEqual(frame.fields[0].values, [t0, t0 + minute, t0 + 2n * minute]);
    assert.deepEqual(frame.fields[1].values, [1.5, 3.5, 4.5]);
    assert.deepEqual(frame.fields[2].values, [2.5, null, null]);
  });

  test('the query fill mode replaces the default', async () => {
    const answer = await query({ rawSql: 'select * from metrics', fillMode: { Mode: 0 } });
    assert.deepEqual(answer.frames[0].fields[2].values, [2.5, 2.5, null]);
  });

  test('a table query keeps its columns and nulls', async () => {
    const answer = await query({ rawSql: 'select * from people', format: 1 });
    assert.equal(answer.error, '');
    const [frame] = answer.frames;
    assert.equal(frame.meta.preferredVisualisationType, 'table');
    assert.deepEqual(frame.fields.map((f) => [f.name, f.type, f.nullable]), [
      ['name', 'string', true], ['age', 'int64', true], ['member', 'bool', true], ['score', 'string', true],
    ]);
    assert.deepEqual(frame.fields[1].values, [41n, null]);
    assert.deepEqual(frame.fields[3].values, ['12.30', null]);
  });

  test('a malformed macro fails with its frame of the SQL so far', async () => {
    const answer = await query({ rawSql: 'select * from metrics where $__timeFilter(time, x)' });
    assert.equal(answer.error, 'Could not apply macros: unexpected number of arguments: expected 1 argument, received 2');
    assert.equal(answer.errorSource, 'downstream');
    assert.equal(answer.frames.length, 1);
    assert.equal(answer.frames[0].fields.length, 0);
    assert.equal(answer.frames[0].meta.executedQueryString, 'select * from metrics where $__timeFilter(time, x)');
  });

  test('connection arguments are refused', async () => {
    const answer = await query({ rawSql: 'select * from people', connectionArgs: { database: 'other' } });
    assert.equal(answer.error, 'received connection arguments but the feature is not enabled');
    assert.equal(answer.errorSource, 'plugin');
    assert.equal(answer.frames.length, 1);
  });

  test('queries of one request answer separately and failures are logged on one line', async () => {
    const answers = await plugin.queryData(ds, [
      { refId: 'A', json: { rawSql: 'select * from error' }, from, to },
      { refId: 'B', json: { rawSql: 'select * from empty' }, from, to },
    ]);
    assert.equal(answers.A.error, 'error querying the database: job failed: boom');
    assert.equal(answers.A.errorSource, 'downstream');
    assert.equal(answers.B.error, '');
    assert.equal(answers.B.frames.length, 1);
    assert.equal(answers.B.frames[0].fields.length, 0);
    const logged = plugin.logLines().filter((l) => l['@level'] === 'error');
    assert.ok(logged.some((l) => l['@message'] === 'error querying the database: job failed: boom'));
  });

  test('the completion paths answer 400 not implemented', async () => {
    for (const path of ['tables', 'schemas', 'columns']) {
      const response = await plugin.callResource(ds, { path });
      assert.equal(response.status, 400);
      assert.equal(response.body, 'not implemented');
    }
  });
});
