// What an operator sees of the real executable: a query the host gives up on stops polling at
// once, the data source's time limit stops a query, every metric moves by exactly what a known
// sequence of queries implies, and each request writes one completion line with the fields
// Grafana's own plug-ins write.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { storageGet } from '../emulator/client.mjs';
import { PluginProcess, dataSource, defaultBinary, until } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;
const TRACE = '4bf92f3577b34da6a3ce929d0e0e4736';
const TRACEPARENT = `00-${TRACE}-00f067aa0ba902b7-01`;

// Every series of a Prometheus text as "name{labels}" → value.
function parseMetrics(text) {
  const series = new Map();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const at = line.lastIndexOf(' ');
    series.set(line.slice(0, at), Number(line.slice(at + 1)));
  }
  return series;
}

describe('operability of the executable', () => {
  let emulator;
  let plugin;
  let ds;
  let limited;
  let sk;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    const { settings, env } = emulator.info;
    const { sk: secret, ...plain } = settings;
    sk = secret;
    ds = dataSource({ jsonData: plain, secure: { sk }, name: 'Quelt ops' });
    limited = dataSource({ jsonData: { ...plain, queryTimeout: '1s' }, secure: { sk } });
    plugin = await PluginProcess.start({ binary, env: { ...env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
  });

  const jobOf = (marker) => [...emulator.service.jobs.values()].find((j) => j.statement.includes(marker));
  const completions = () => plugin.logLines().filter((l) => l['@message'] === 'Plugin Request Completed');
  const query = (source, rawSql, call) =>
    plugin.queryData(source, [{ refId: 'A', from: Date.parse('2024-03-09T11:00:00Z'), to: Date.parse('2024-03-09T12:00:00Z'), json: { rawSql, format: 1 } }], call);

  test('a query the host cancels stops polling within a second and frees its worker', async () => {
    const sql = '/* emulator: polls=30 */ SELECT 1 AS cancelled_by_host';
    let call;
    const answer = query(ds, sql, { metadata: { traceparent: TRACEPARENT }, onCall: (c) => { call = c; } });
    await until(() => (jobOf('cancelled_by_host')?.polls.length ?? 0) >= 2);
    const cancelledAt = Date.now();
    call.cancel();
    await assert.rejects(answer, (e) => e.code === 1); // CANCELLED
    const line = await until(() => completions().find((l) => l.status === 'cancelled'));
    const stoppedAfterMs = Date.now() - cancelledAt;
    const polls = jobOf('cancelled_by_host').polls.length;
    assert.ok(stoppedAfterMs < 1000, `the query ended ${stoppedAfterMs} ms after the cancel`);
    assert.equal(line.traceId, TRACE);
    assert.equal(line['@level'], 'error');

    // The next query on the same data source runs (its polling takes over a second, so a poll
    // the cancelled query still made would show by now).
    const next = await query(ds, 'SELECT 42 AS after_cancel');
    assert.equal(next.A.error, '');
    assert.equal(next.A.frames[0].fields[0].values[0], 42);
    assert.equal(jobOf('cancelled_by_host').polls.length, polls);
    assert.ok(polls <= 3, `${polls} status calls`);
  });

  test('the data source time limit stops a query with its own text', async () => {
    const answer = await query(limited, '/* emulator: polls=30 */ SELECT 1 AS too_slow');
    assert.equal(answer.A.error, 'query timed out after 1s');
    const polls = jobOf('too_slow').polls.length;
    assert.ok(polls <= 2, `${polls} status calls`);
    await query(ds, 'SELECT 1 AS after_time_limit');
    assert.equal(jobOf('too_slow').polls.length, polls);
  });

  test('every metric moves by exactly what a known sequence of queries implies', async () => {
    const before = parseMetrics(await plugin.collectMetrics());
    const fresh = dataSource({ jsonData: { ...emulator.info.settings, sk: undefined }, secure: { sk } });
    const table = await query(fresh, 'SELECT * FROM all_types ORDER BY id /* known_table */');
    assert.equal(table.A.error, '');
    const failed = await query(fresh, '/* emulator: fail */ SELECT 1 AS known_failed');
    assert.match(failed.A.error, /failed this job on purpose/);
    const cancelled = await query(fresh, '/* emulator: cancel */ SELECT 1 AS known_cancelled');
    assert.match(cancelled.A.error, /The job was cancelled/);
    const rejected = await query(fresh, '/* emulator: reject */ SELECT 1 AS known_rejected');
    assert.match(rejected.A.error, /rejected this submission on purpose/);
    const health = await plugin.checkHealth(fresh);
    assert.equal(health.status, 'OK');
    const after = parseMetrics(await plugin.collectMetrics());
    const delta = (series) => (after.get(series) ?? 0) - (before.get(series) ?? 0);

    // The bytes of the data objects a job's reader read, as the storage holds them.
    const { storage } = emulator;
    const objectSizes = async (job) => {
      const listing = await storageGet({ endpoint: storage.endpoint, ca: emulator.pki.ca, accessKey: storage.accessKey, secretKey: storage.secretKey },
        `/${emulator.info.bucket}?prefix=results/${job.id}/`);
      return [...listing.body.toString().matchAll(/<Key>([^<]*)<\/Key>.*?<Size>(\d+)<\/Size>/gs)]
        .filter(([, key]) => /\/part-[^/]*\.csv$/.test(key))
        .map(([, , size]) => Number(size));
    };
    // Save & test runs a job of its own (SELECT 1) and reads its one-row result, as a query does.
    const healthJob = JSON.parse(health.jsonDetails).jobId;
    const read = [jobOf('known_table'), emulator.service.jobs.get(healthJob)];
    const sizes = (await Promise.all(read.map(objectSizes))).flat();
    const polls = ['known_table', 'known_failed', 'known_cancelled'].reduce((n, m) => n + jobOf(m).polls.length, 0) +
      emulator.service.jobs.get(healthJob).polls.length;

    const expected = {
      'quelt_jobs_submitted_total': 5,
      'quelt_jobs_finished_total{status="FINISHED"}': 2,
      'quelt_jobs_finished_total{status="FAILED"}': 1,
      'quelt_jobs_finished_total{status="CANCELLED"}': 1,
      'quelt_jobs_finished_total{status="error"}': 1,
      'quelt_job_polls_total': polls,
      'quelt_job_duration_seconds_count': 4,
      'quelt_storage_requests_total{operation="list",code="200"}': 2,
      'quelt_storage_requests_total{operation="get",code="200"}': 2 + sizes.length,
      'quelt_result_objects_total': sizes.length,
      'quelt_result_bytes_total': sizes.reduce((a, b) => a + b, 0),
      'quelt_result_rows_total': 5,
      'grafana_plugin_request_total{endpoint="queryData",status="ok",status_source="plugin"}': 1,
      'grafana_plugin_request_total{endpoint="queryData",status="error",status_source="downstream"}': 3,
      'grafana_plugin_request_total{endpoint="checkHealth",status="ok",status_source="plugin"}': 1,
      'grafana_plugin_request_total{endpoint="collectMetrics",status="ok",status_source="plugin"}': 1,
      'grafana_plugin_request_duration_seconds_count{endpoint="queryData"}': 4,
      'plugins_active_instances': 1,
      'plugins_datasource_instances_total': 1,
    };
    const actual = Object.fromEntries(Object.keys(expected).map((k) => [k, delta(k)]));
    assert.deepEqual(actual, expected);
    assert.ok(sizes.length >= 1);
    assert.ok(after.get('process_max_fds') > 0);
  });

  test('one completion line per request with the fields operators search by, and no secret', async () => {
    const seen = completions().length;
    const answer = await query(ds, '/* emulator: reject */ SELECT 1 AS logged_request', { metadata: { traceparent: TRACEPARENT } });
    assert.match(answer.A.error, /rejected/);
    await plugin.checkHealth(ds);
    const lines = await until(() => (completions().length >= seen + 2 ? completions().slice(seen) : null));
    assert.equal(lines.length, 2);
    const [queryLine, healthLine] = lines;
    assert.deepEqual(
      { level: queryLine['@level'], endpoint: queryLine.endpoint, status: queryLine.status, statusSource: queryLine.statusSource,
        pluginId: queryLine.pluginId, dsUid: queryLine.dsUid, dsName: queryLine.dsName, uname: queryLine.uname, traceId: queryLine.traceId },
      { level: 'error', endpoint: 'queryData', status: 'error', statusSource: 'downstream',
        pluginId: 'quelt-datasource', dsUid: ds.uid, dsName: 'Quelt ops', uname: 'admin', traceId: TRACE });
    assert.match(queryLine.duration, /^\d+(\.\d+)?(ns|µs|ms|s)$|^\d+m[\d.]+s$/);
    assert.equal(healthLine['@level'], 'info');
    assert.equal(healthLine.status, 'ok');
    assert.equal(healthLine.traceId, undefined);

    // The query's own lines carry its trace id too.
    const partial = plugin.logLines().filter((l) => l['@message'] === 'Partial data response error' && l.traceId === TRACE);
    assert.ok(partial.some((l) => l.refID === 'A' && /rejected/.test(l.error)));
    const clientLine = plugin.logLines().find((l) => /logged_request quelt error:/.test(l['@message'] ?? ''));
    assert.equal(clientLine?.traceId, TRACE);
    assert.ok(!plugin.stderr.includes(sk), 'the secret key appears in the log');
  });
});
