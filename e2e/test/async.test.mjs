// Grafana's async query flow through the real executable and the emulator: a query with the async
// meta starts its job and answers at once; follow-ups with its id ask the service once each and
// answer "running", the failure, or the frames a waiting query gets.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;
const from = Date.parse('2024-03-09T11:00:00Z');
const to = Date.parse('2024-03-09T11:10:00Z');

describe('async queries', () => {
  let emulator;
  let plugin;
  let ds;
  let other;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    const { ak, sk, ...plain } = emulator.info.settings;
    ds = dataSource({ jsonData: plain, secure: { ak, sk } });
    other = dataSource({ jsonData: plain, secure: { ak, sk } });
    plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
  });

  const jobs = () => [...emulator.service.jobs.values()];
  const polls = () => jobs().reduce((n, j) => n + j.polls.length, 0);
  const ask = async (source, json) => (await plugin.queryData(source, [{ refId: 'A', from, to, json }])).A;
  const start = async (rawSql, format = 1, source = ds) => {
    const answer = await ask(source, { rawSql, format, meta: { queryFlow: 'async' } });
    assert.equal(answer.error, '');
    assert.equal(answer.frames.length, 1);
    assert.equal(answer.frames[0].fields.length, 0);
    const { queryID, status } = answer.frames[0].meta.custom;
    assert.equal(status, 'started');
    assert.match(queryID, /^[0-9a-f]{32}$/);
    return queryID;
  };
  const follow = (queryID, rawSql, format = 1, source = ds) =>
    ask(source, { rawSql, format, queryID, meta: { queryFlow: 'async' } });
  // Follow-ups until the answer is no longer "running"; each asks the service exactly once.
  const finish = async (queryID, rawSql, format = 1) => {
    for (let i = 0; i < 20; i++) {
      const before = polls();
      const answer = await follow(queryID, rawSql, format);
      assert.equal(polls(), before + 1, 'one status call per follow-up');
      if (answer.frames[0]?.meta?.custom?.status !== 'running') return answer;
      assert.equal(answer.frames[0].meta.custom.queryID, queryID);
      // The emulator reports a final status only once DuckDB has run the statement.
      await Promise.all(jobs().map((j) => j.done));
    }
    throw new Error('the job never ended');
  };

  test('started, running, then the frames a waiting query gets, for every format', async () => {
    const cases = [
      ['SELECT ts, host, cpu FROM metrics WHERE $__timeFilter(ts) ORDER BY ts', 0],
      ['SELECT host, count(*) AS n FROM metrics GROUP BY host ORDER BY host', 1],
      ["SELECT ts, host || ' up' AS message FROM metrics WHERE $__timeFilter(ts) ORDER BY ts LIMIT 3", 2],
      ['SELECT ts, cpu FROM metrics WHERE 1 = 0', 0],
    ];
    for (const [sql, format] of cases) {
      const rawSql = `/* emulator: polls=3 */ ${sql}`;
      const jobsBefore = jobs().length;
      const queryID = await start(rawSql, format);
      assert.equal(jobs().length, jobsBefore + 1);
      assert.equal(jobs().at(-1).polls.length, 0, 'the start answered without waiting for the job');
      const running = await follow(queryID, rawSql, format);
      assert.equal(running.frames[0].meta.custom.status, 'running');
      const answer = await finish(queryID, rawSql, format);
      const waiting = await ask(ds, { rawSql, format });
      assert.equal(answer.error, '');
      assert.deepEqual(answer.frames, waiting.frames, sql);
      // A finished query is forgotten: its id is no longer known.
      assert.equal((await follow(queryID, rawSql, format)).error, 'unknown query id');
    }
  });

  test('a failed job answers as a waiting query does', async () => {
    const rawSql = '/* emulator: fail */ SELECT 1 AS failing';
    const answer = await finish(await start(rawSql), rawSql);
    const waiting = await ask(ds, { rawSql, format: 1 });
    assert.match(answer.error, /failed this job on purpose/);
    assert.equal(answer.error, waiting.error);
    assert.deepEqual(answer.frames, waiting.frames);
  });

  test("an unknown id, or another data source's, is refused without asking the service", async () => {
    const rawSql = '/* emulator: polls=3 */ SELECT 1 AS mine';
    const queryID = await start(rawSql);
    const [jobsBefore, pollsBefore] = [jobs().length, polls()];
    for (const [source, id] of [[ds, '0'.repeat(32)], [ds, ''.padEnd(33, 'x')], [other, queryID]]) {
      const answer = await follow(id, rawSql, 1, source);
      assert.equal(answer.error, 'unknown query id');
    }
    assert.deepEqual([jobs().length, polls()], [jobsBefore, pollsBefore]);
    // Another data source cannot cancel it either.
    const refused = await plugin.callResource(other, { path: 'cancel', method: 'POST', body: JSON.stringify({ queryId: queryID }) });
    assert.equal(refused.status, 404);
    assert.equal((await finish(queryID, rawSql)).error, '');
  });

  test('a cancelled query answers "query cancelled" and nothing more is asked of the service', async () => {
    const rawSql = '/* emulator: polls=30 */ SELECT 1 AS cancelled_async';
    const queryID = await start(rawSql);
    await follow(queryID, rawSql);
    const cancelled = await plugin.callResource(ds, { path: 'cancel', method: 'POST', body: JSON.stringify({ queryId: queryID }) });
    assert.equal(cancelled.status, 200);
    const pollsBefore = polls();
    const answer = await follow(queryID, rawSql);
    assert.equal(answer.error, 'query cancelled');
    assert.equal(polls(), pollsBefore);
    assert.equal((await plugin.callResource(ds, { path: 'cancel', method: 'POST', body: '{}' })).status, 400);
  });

  test('a restarted plug-in knows no earlier id', async () => {
    const rawSql = '/* emulator: polls=3 */ SELECT 1 AS before_restart';
    const queryID = await start(rawSql);
    await plugin.stop();
    plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC' } });
    assert.equal((await follow(queryID, rawSql)).error, 'unknown query id');
  });

  test('queries without the async meta keep waiting for their job', async () => {
    const answer = await ask(ds, { rawSql: '/* emulator: polls=2 */ SELECT 7 AS waited', format: 1 });
    assert.equal(answer.error, '');
    assert.deepEqual(answer.frames[0].fields[0].values, [7]);
  });
});

describe('one job for identical queries, and results reused', () => {
  let emulator;
  let plugin;
  let settings;

  before(async () => {
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    settings = emulator.info.settings;
    plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
  });

  const source = (jsonData = {}) => {
    const { ak, sk, ...plain } = settings;
    return dataSource({ jsonData: { ...plain, ...jsonData }, secure: { ak, sk } });
  };
  const submissions = (marker) => [...emulator.service.jobs.values()].filter((j) => j.statement.includes(marker));
  const without = (frame) => ({ ...frame, name: '', refId: '' });

  test('queries of the same SQL in flight at once share one job, each with its own frames', async () => {
    const ds = source();
    const rawSql = '/* emulator: polls=3 */ SELECT 5 AS shared_job';
    const [first, second] = await Promise.all([
      plugin.queryData(ds, [{ refId: 'A', json: { rawSql, format: 1 } }, { refId: 'B', json: { rawSql, format: 0 } }]),
      plugin.queryData(ds, [{ refId: 'C', json: { rawSql, format: 1 } }]),
    ]);
    assert.equal(submissions('shared_job').length, 1);
    for (const [answer, refId] of [[first.A, 'A'], [first.B, 'B'], [second.C, 'C']]) {
      assert.equal(answer.error, '');
      assert.equal(answer.frames[0].refId, refId);
      assert.deepEqual(answer.frames[0].fields[0].values, [5]);
    }
    assert.deepEqual(without(first.A.frames[0]), without(second.C.frames[0]));
    // Another data source runs its own.
    await plugin.queryData(source(), [{ refId: 'A', json: { rawSql, format: 1 } }]);
    assert.equal(submissions('shared_job').length, 2);
  });

  test('a finished result serves the same SQL again within the reuse time, with a notice', async () => {
    const ds = source({ resultReuseMinutes: 10 });
    const rawSql = 'SELECT 6 AS reused_job';
    const first = (await plugin.queryData(ds, [{ refId: 'A', json: { rawSql, format: 1 } }])).A;
    assert.equal(first.frames[0].meta.notices, undefined);
    const [job] = submissions('reused_job');
    const again = (await plugin.queryData(ds, [{ refId: 'A', json: { rawSql, format: 1 } }])).A;
    assert.equal(submissions('reused_job').length, 1, 'no new job within the reuse time');
    assert.deepEqual(again.frames[0].meta.notices, [{ severity: 'info', text: `result reused from job ${job.id}` }]);
    assert.deepEqual(again.frames[0].fields, first.frames[0].fields);
    // The async flow answers from it at once too.
    const started = (await plugin.queryData(ds, [{ refId: 'A', json: { rawSql, format: 1, meta: { queryFlow: 'async' } } }])).A;
    assert.deepEqual(started.frames[0].fields[0].values, [6]);
    assert.equal(started.frames[0].meta.notices[0].text, `result reused from job ${job.id}`);
    // Other SQL, and a data source without reuse, run jobs of their own.
    await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: `${rawSql} -- other`, format: 1 } }]);
    await plugin.queryData(source(), [{ refId: 'A', json: { rawSql, format: 1 } }]);
    assert.equal(submissions('reused_job').length, 3);
    assert.equal((await plugin.checkHealth(source({ resultReuseMinutes: -1 }))).message,
      'resultReuseMinutes param should be a non-negative number of minutes');
  });
});
