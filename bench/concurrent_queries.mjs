#!/usr/bin/env node
// Many waiting queries: N queries whose jobs each need three status polls, sent at once (one
// request each, as N panels refreshing together), against one such query alone and against a bare
// client that runs the same jobs itself (submission, the same pauses and status calls, listing
// and reading the result objects), which is what the emulator alone can serve. Reports wall
// times, and the plug-in's peak threads and resident memory, sampled every 50 ms while they wait.
// The emulator runs in a process of its own, as the cloud would, so its CPU is counted apart from
// the host's (this process: the gRPC client, the bare client and the answers' decoding).
//
//   node bench/concurrent_queries.mjs [--binary PATH] [--queries N] [--polls N]
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { sqlRequest, storageGet } from '../e2e/emulator/client.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../e2e/host-driver/driver.mjs';
import { startEmulatorProcess } from './emulator_process.mjs';

const { values } = parseArgs({
  options: {
    binary: { type: 'string', default: defaultBinary },
    queries: { type: 'string', default: '1000' },
    polls: { type: 'string', default: '3' },
  },
});
const count = Number(values.queries);
const polls = Number(values.polls);

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function sample(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    threads: Number(/Threads:\s+(\d+)/.exec(status)[1]),
    rssMiB: Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024,
    hwmMiB: Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024,
  };
}

const emulator = await startEmulatorProcess();
let plugin;
try {
  const { settings, env } = emulator.info;
  const { ak, sk, ...plain } = settings;
  const ds = dataSource({ jsonData: plain, secure: { ak, sk } });
  plugin = await PluginProcess.start({ binary: values.binary, env });
  const sql = (i, who) => `/* emulator: polls=${polls} */ SELECT ${i} AS ${who}`;
  const query = (i) => plugin.queryData(ds, [{ refId: 'A', from: 0, to: 1, json: { rawSql: sql(i, 'n'), format: 1 } }]);

  // The same job run by hand: the plug-in's pause of a second before each status call, then the
  // result objects listed and read.
  const service = {
    endpoint: env.QUELT_SQL_ENDPOINT, ca: readFileSync(env.SSL_CERT_FILE), accessKey: ak, secretKey: sk,
    projectId: settings.projectId,
  };
  const storage = { endpoint: env.QUELT_STORAGE_ENDPOINT, ca: service.ca, accessKey: ak, secretKey: sk };
  const bare = async (i) => {
    const submitted = await sqlRequest(service, 'POST', `/v1.0/${settings.projectId}/jobs/submit-job`, {
      sql: sql(i, 'bare'), engine_type: settings.engine, current_catalog: settings.catalog, currentdb: settings.database,
      queue_name: settings.queue, conf: ['quelt.sql.sqlasync.enabled=true'],
    });
    if (!submitted.json?.is_success) throw new Error(submitted.text);
    let status;
    do {
      await sleep(1000);
      status = (await sqlRequest(service, 'GET', `/v1.0/${settings.projectId}/jobs/${submitted.json.job_id}/status`)).json;
    } while (status.status === 'RUNNING' || status.status === 'LAUNCHING');
    if (status.status !== 'FINISHED') throw new Error(JSON.stringify(status));
    const [bucket, ...prefix] = status.result_path.replace('brumo://', '').split('/');
    const listing = await storageGet(storage, `/${bucket}?prefix=${encodeURIComponent(prefix.join('/') + '/')}&max-keys=1000`);
    for (const [, key] of String(listing.body).matchAll(/<Key>([^<]+)<\/Key>/g)) {
      await storageGet(storage, `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`);
    }
  };

  let started = Date.now();
  const one = await query(-1);
  if (one.A.error) throw new Error(one.A.error);
  const oneSeconds = (Date.now() - started) / 1000;

  let peakThreads = 0;
  let peakRss = 0;
  const sampler = setInterval(() => {
    const s = sample(plugin.child.pid);
    peakThreads = Math.max(peakThreads, s.threads);
    peakRss = Math.max(peakRss, s.rssMiB);
  }, 50);
  const pluginCpuBefore = cpuSeconds(plugin.child.pid);
  const emulatorCpuBefore = cpuSeconds(emulator.pid);
  const ownCpuBefore = process.cpuUsage();
  started = Date.now();
  const answers = await Promise.all(Array.from({ length: count }, (_, i) => query(i)));
  const allSeconds = (Date.now() - started) / 1000;
  clearInterval(sampler);
  const pluginCpu = cpuSeconds(plugin.child.pid) - pluginCpuBefore;
  const emulatorCpu = cpuSeconds(emulator.pid) - emulatorCpuBefore;
  const ownCpu = process.cpuUsage(ownCpuBefore);
  const failed = answers.filter((a) => a.A.error);
  if (failed.length) throw new Error(`${failed.length} failed: ${failed[0].A.error}`);

  // The emulator's own ceiling for the same jobs, right after, from a bare client.
  await bare(-1);
  started = Date.now();
  await Promise.all(Array.from({ length: count }, (_, i) => bare(i)));
  const bareSeconds = (Date.now() - started) / 1000;

  console.log(JSON.stringify({
    queries: count,
    oneQuerySeconds: oneSeconds,
    allQueriesSeconds: allSeconds,
    ratio: +(allSeconds / oneSeconds).toFixed(2),
    bareClientSeconds: bareSeconds,
    againstBareClient: +(allSeconds / bareSeconds).toFixed(2),
    pluginCpuSeconds: +pluginCpu.toFixed(2),
    emulatorCpuSeconds: +emulatorCpu.toFixed(2),
    hostCpuSeconds: +((ownCpu.user + ownCpu.system) / 1e6).toFixed(2),
    peakThreads,
    peakRssMiB: +peakRss.toFixed(1),
    peakHwmMiB: +sample(plugin.child.pid).hwmMiB.toFixed(1),
  }, null, 2));
} finally {
  await plugin?.stop();
  await emulator.stop();
}
