// The executable under abuse: one request of a thousand slow queries takes only its share of the
// task places, so another data source's query, health checks and metrics are served at once, and
// its deadline ends every one of its queries, running or waiting; a request in flight to a service
// that accepts and never answers ends with the call's cancel, its deadline or the data source's
// time limit, not with the transport's own minutes-long limits.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary, until } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;
const SHARE = 32;

// A TCP server that accepts every connection and never says a word.
async function startSilentServer() {
  const sockets = new Set();
  let accepted = 0;
  const server = net.createServer((socket) => {
    accepted += 1;
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    endpoint: `https://127.0.0.1:${server.address().port}`,
    accepted: () => accepted,
    stop: () => { for (const s of sockets) s.destroy(); return new Promise((done) => server.close(done)); },
  };
}

describe('limits of the executable', () => {
  let emulator;
  let silent;
  const plugins = [];
  let plain;
  let sk;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    silent = await startSilentServer();
    ({ sk, ...plain } = emulator.info.settings);
  });
  after(async () => {
    for (const plugin of plugins) await plugin.stop();
    await silent?.stop();
    await emulator?.stop();
  });

  async function start(env = {}) {
    const plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC', ...env } });
    plugins.push(plugin);
    return plugin;
  }
  const source = (extra = {}, name) => dataSource({ jsonData: { ...plain, ...extra }, secure: { sk }, name });
  const jobs = (marker) => [...emulator.service.jobs.values()].filter((j) => j.statement.includes(marker));
  const completions = (plugin) => plugin.logLines().filter((l) => l['@message'] === 'Plugin Request Completed');

  test('a request of a thousand slow queries takes its share; its deadline ends them all at once', async () => {
    const plugin = await start();
    const greedy = source({}, 'greedy');
    const queries = Array.from({ length: 1024 }, (_, i) => ({ refId: `Q${i}`, json: { rawSql: `/* emulator: polls=60 */ SELECT ${i} AS greedy_${i}`, format: 1 } }));
    const deadlineMs = 4000;
    const sentAt = Date.now();
    // Its end is awaited below, after checks that may outlast the deadline (Save & test runs a job).
    const greedyEnded = assert.rejects(plugin.queryData(greedy, queries, { deadlineMs }), (e) => e.code === 4); // DEADLINE_EXCEEDED
    await until(() => jobs('greedy_').length >= SHARE);

    // Another data source's query finds a place at once; health checks and metrics answer.
    const other = await plugin.queryData(source({}, 'other'), [{ refId: 'A', json: { rawSql: 'SELECT 42 AS other_source', format: 1 } }]);
    assert.equal(other.A.error, '');
    assert.deepEqual(other.A.frames[0].fields[0].values, [42]);
    assert.equal((await plugin.checkHealth(greedy)).status, 'OK');
    assert.match(await plugin.collectMetrics(), /grafana_plugin_request_total/);
    assert.equal(jobs('greedy_').length, SHARE, 'the request ran more queries at once than its share');

    await greedyEnded;
    // The plug-in ends the request, waiting queries included, as soon as its deadline passes.
    const line = await until(() => completions(plugin).find((l) => l.dsName === 'greedy' && l.endpoint === 'queryData'));
    // By the line's own time: the checks above may outlast the deadline.
    const endedAfterMs = Date.parse(line['@timestamp']) - sentAt;
    assert.equal(line.status, 'cancelled');
    assert.ok(endedAfterMs < deadlineMs + 1000, `the request ended ${endedAfterMs} ms after it was sent`);
    // No query that waited for a place started a job afterwards.
    await plugin.queryData(source({}, 'after'), [{ refId: 'A', json: { rawSql: 'SELECT 1 AS after_greedy', format: 1 } }]);
    assert.equal(jobs('greedy_').length, SHARE);
  });

  // Each service in turn accepts and never answers; each way a query can end ends it. The storage
  // is reached only once the job has finished, after its first status call a second in.
  const endings = [
    { name: 'the host cancels', code: 1, run: (plugin, ds, q, ms) => { let call; const answer = plugin.queryData(ds, q, { onCall: (c) => { call = c; } }); setTimeout(() => call.cancel(), ms); return answer; } },
    { name: 'the call deadline passes', code: 4, run: (plugin, ds, q, ms) => plugin.queryData(ds, q, { deadlineMs: ms }) },
    { name: 'the data source time limit passes', timeLimit: true },
  ];
  for (const [service, endAfterMs] of [['SQL', 1000], ['storage', 2000]]) {
    for (const ending of endings) {
      test(`a ${service} service that never answers: ${ending.name}`, async () => {
        const plugin = await start(service === 'SQL' ? { QUELT_SQL_ENDPOINT: silent.endpoint } : { QUELT_STORAGE_ENDPOINT: silent.endpoint });
        const ds = source(ending.timeLimit ? { queryTimeout: `${endAfterMs / 1000}s` } : {});
        const q = [{ refId: 'A', json: { rawSql: `/* emulator: polls=1 */ SELECT 1 AS silent_${service}`, format: 1 } }];
        const reached = silent.accepted();
        const sentAt = Date.now();
        const outcome = ending.run ? ending.run(plugin, ds, q, endAfterMs) : plugin.queryData(ds, q);
        if (ending.timeLimit) {
          assert.equal((await outcome).A.error, `query timed out after ${endAfterMs / 1000}s`);
        } else {
          await assert.rejects(outcome, (e) => e.code === ending.code);
        }
        await until(() => completions(plugin).length > 0);
        const endedAfterMs = Date.now() - sentAt;
        // The request was in flight to the silent service, and ended long before any limit of
        // the transport's own (a minute and more).
        assert.ok(silent.accepted() > reached, 'the silent service was not reached');
        assert.ok(endedAfterMs < endAfterMs + 1000, `ended ${endedAfterMs} ms after it was sent`);
        await plugin.stop();
      });
    }
  }
});
