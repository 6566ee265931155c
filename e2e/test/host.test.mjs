// The real executable, started and driven the way the Grafana server does it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PluginProcess, dataSource, runDirect } from '../host-driver/driver.mjs';

const complete = { region: 'r1', projectId: 'p1', database: 'db', queue: 'q1', ak: 'AK1' };
const secret = 's3cr3t-v4lue';
const noQueue = { region: 'r1', projectId: 'p1', database: 'db', ak: 'AK1', sk: secret };
const queueMessage = 'queueName param should config in datasource';

describe('run without the host', () => {
  test('prints the notice and exits 1 without the magic cookie', async () => {
    const env = { ...process.env };
    delete env.grafana_plugin_type;
    const { code, stdout, stderr } = await runDirect([], { env });
    assert.equal(code, 1);
    assert.equal(stdout, '');
    assert.match(stderr, /plug-in of the Grafana server/);
  });

  test('answers -version and -buildinfo without serving', async () => {
    const version = await runDirect(['-version']);
    assert.equal(version.code, 0);
    assert.match(version.stdout, /^\d+\.\d+\.\d+\n$/);
    const info = await runDirect(['-buildinfo']);
    assert.equal(info.code, 0);
    const parsed = JSON.parse(info.stdout);
    assert.equal(parsed.pluginID, 'quelt-datasource');
    assert.equal(parsed.version, version.stdout.trim());
    assert.equal(typeof parsed.time, 'number');
  });

  test('refuses an unknown switch with status 2', async () => {
    const { code, stderr } = await runDirect(['-serve-forever']);
    assert.equal(code, 2);
    assert.match(stderr, /flag provided but not defined: -serve-forever/);
  });
});

// No cloud here: the SQL service's address is a closed local port, so that a health check that
// tries it fails at once.
const noService = { QUELT_SQL_ENDPOINT: 'https://127.0.0.1:9' };

describe('served by the host', () => {
  let plugin;
  before(async () => { plugin = await PluginProcess.start({ env: noService }); });
  after(async () => { await plugin?.stop(); });

  test('hands over a private Unix socket', () => {
    assert.match(plugin.handshakeLine, /^1\|2\|unix\|\/.+\/plugin\.sock\|grpc$/);
    assert.ok(existsSync(plugin.endpoint.address));
  });

  test('a data source without a queue fails its health check and every query', async () => {
    const ds = dataSource({ jsonData: noQueue });
    assert.deepEqual(await plugin.checkHealth(ds), { status: 'ERROR', message: queueMessage, jsonDetails: '' });
    const answers = await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: 'SELECT 1', format: 1 } }, { refId: 'B' }]);
    for (const refId of ['A', 'B']) {
      assert.equal(answers[refId].error, queueMessage);
      assert.equal(answers[refId].errorSource, 'downstream');
      assert.deepEqual(answers[refId].frames, []);
    }
  });

  test('a complete data source tests the service, and says so when it cannot be reached', async () => {
    const ds = dataSource({ jsonData: complete, secure: { sk: secret } });
    const health = await plugin.checkHealth(ds);
    assert.equal(health.status, 'ERROR');
    assert.match(health.message, /^Signing in to the SQL service failed: submit sql:SELECT 1 sys {2}error:/);
    const answers = await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: 'SELECT 1' } }]);
    assert.ok(answers.A, 'every query gets an answer');
  });

  test('instances follow the settings update time and failures are retried', async () => {
    const uid = 'cache-check';
    // Valid settings get as far as the service; invalid ones fail with their message.
    const check = async (jsonData, lastUpdated) =>
      (await plugin.checkHealth(dataSource({ uid, id: 900, jsonData, secure: { sk: secret }, lastUpdated }))).message === queueMessage
        ? 'invalid' : 'valid';
    assert.equal(await check(complete, 1), 'valid');
    // Unchanged update time: the instance made from the earlier settings stays.
    assert.equal(await check(noQueue, 1), 'valid');
    assert.equal(await check(noQueue, 2), 'invalid');
    // The failure was not kept: the same update time with good settings now works.
    assert.equal(await check(complete, 2), 'valid');
  });

  test('resource calls and metrics are answered', async () => {
    const ds = dataSource({ jsonData: complete, secure: { sk: secret } });
    const resource = await plugin.callResource(ds, { path: 'tables' });
    assert.equal(typeof resource.status, 'number');
    const bad = await plugin.callResource(dataSource({ jsonData: noQueue }), { path: 'tables' });
    assert.equal(bad.status, 500);
    assert.equal(bad.body, queueMessage);
    assert.match(await plugin.collectMetrics(), /^process_cpu_seconds_total \d/m);
  });

  test('logs JSON lines on standard error, with no secret in them', () => {
    const lines = plugin.logLines();
    assert.ok(lines.length > 0);
    for (const line of lines) {
      assert.ok(line['@level'] && line['@message'] && line['@timestamp'], JSON.stringify(line));
    }
    assert.ok(lines.some((l) => l['@level'] === 'info' && l['@message'] === `Creating QUELT instance error: ${queueMessage}`));
    assert.ok(!plugin.stderr.includes(secret));
  });
});

describe('stopping', () => {
  test("the host's Shutdown call ends the process and removes the socket folder", async () => {
    const plugin = await PluginProcess.start();
    const folder = dirname(plugin.endpoint.address);
    assert.deepEqual(await plugin.stop(), { code: 0, signal: null });
    assert.ok(!existsSync(folder));
  });

  test('SIGTERM stops serving gracefully', async () => {
    const plugin = await PluginProcess.start();
    assert.deepEqual(await plugin.kill('SIGTERM'), { code: 0, signal: null });
  });

  test('a socket folder too deep for a socket path moves under /tmp, never to TCP', async () => {
    // A socket path longer than the system allows cannot be bound; loopback TCP would let any
    // local user call the plug-in.
    const base = mkdtempSync(join(tmpdir(), 'host-test-'));
    const deep = join(base, 'x'.repeat(120));
    mkdirSync(deep);
    try {
      const plugin = await PluginProcess.start({ env: { PLUGIN_UNIX_SOCKET_DIR: deep } });
      assert.match(plugin.handshakeLine, /^1\|2\|unix\|\/tmp\/quelt-datasource-\d+-\w{6}\/plugin\.sock\|grpc$/);
      const folder = dirname(plugin.endpoint.address);
      const ds = dataSource({ jsonData: noQueue });
      assert.equal((await plugin.checkHealth(ds)).message, queueMessage);
      assert.equal((await plugin.stop()).code, 0);
      assert.ok(!existsSync(folder));
    } finally {
      rmSync(base, { recursive: true, force: true });
    }
  });

  test('a host offering only another protocol version gets status 1', async () => {
    const { code, stderr } = await runDirect([], {
      env: { ...process.env, grafana_plugin_type: 'datasource', PLUGIN_PROTOCOL_VERSIONS: '1' },
    });
    assert.equal(code, 1);
    assert.match(stderr, /incompatible plug-in protocol/);
  });
});
