#!/usr/bin/env node
// Many waiting queries: N queries whose jobs each need five status polls, sent at once (one
// request each, as N panels refreshing together), against one such query alone. Reports wall
// times, and the plug-in's peak threads and resident memory, sampled every 100 ms while they wait.
// The emulator runs in a process of its own, as the cloud would, so its CPU is counted apart from
// the host's (this process: the gRPC client and the answers' decoding).
//
//   node bench/concurrent_queries.mjs [--binary PATH] [--queries N]
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { PluginProcess, dataSource, defaultBinary } from '../e2e/host-driver/driver.mjs';
import { startEmulatorProcess } from './emulator_process.mjs';

const { values } = parseArgs({
  options: { binary: { type: 'string', default: defaultBinary }, queries: { type: 'string', default: '1000' } },
});
const count = Number(values.queries);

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
  const { sk, ...plain } = settings;
  const ds = dataSource({ jsonData: plain, secure: { sk } });
  plugin = await PluginProcess.start({ binary: values.binary, env });
  const query = (i) => plugin.queryData(ds, [{ refId: 'A', from: 0, to: 1, json: { rawSql: `/* emulator: polls=5 */ SELECT ${i} AS n`, format: 1 } }]);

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
  }, 100);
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

  console.log(JSON.stringify({
    queries: count,
    oneQuerySeconds: oneSeconds,
    allQueriesSeconds: allSeconds,
    ratio: +(allSeconds / oneSeconds).toFixed(2),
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
