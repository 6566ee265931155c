#!/usr/bin/env node
// How long an async query's start answer takes: from the request to the plug-in until its answer
// with the query id, against one signed submission call to the SQL service alone (the same SQL,
// from this process). Each job is kept running by the emulator, so nothing waits for one.
//
//   node bench/async_start.mjs [--binary PATH] [--rounds N]
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { sqlRequest } from '../e2e/emulator/client.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../e2e/host-driver/driver.mjs';
import { startEmulatorProcess } from './emulator_process.mjs';

const { values } = parseArgs({
  options: { binary: { type: 'string', default: defaultBinary }, rounds: { type: 'string', default: '200' } },
});
const rounds = Number(values.rounds);

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const summary = (ms) => {
  const sorted = [...ms].sort((a, b) => a - b);
  return { medianMs: +percentile(sorted, 0.5).toFixed(2), p90Ms: +percentile(sorted, 0.9).toFixed(2) };
};

const emulator = await startEmulatorProcess();
let plugin;
try {
  const { settings, env } = emulator.info;
  const { ak, sk, ...plain } = settings;
  const ds = dataSource({ jsonData: plain, secure: { ak, sk } });
  plugin = await PluginProcess.start({ binary: values.binary, env });
  const service = {
    endpoint: env.QUELT_SQL_ENDPOINT, ca: readFileSync(env.SSL_CERT_FILE), accessKey: ak, secretKey: sk,
    projectId: settings.projectId,
  };
  const sql = (i, who) => `/* emulator: polls=1000 */ SELECT ${i} AS ${who}`;

  const start = async (i) => {
    const began = process.hrtime.bigint();
    const answer = await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: sql(i, 'plugin'), format: 1, meta: { queryFlow: 'async' } } }]);
    const ms = Number(process.hrtime.bigint() - began) / 1e6;
    if (answer.A.frames[0]?.meta?.custom?.status !== 'started') throw new Error(answer.A.error || 'no start answer');
    return ms;
  };
  const submit = async (i) => {
    const began = process.hrtime.bigint();
    const answer = await sqlRequest(service, 'POST', `/v1.0/${settings.projectId}/jobs/submit-job`, {
      sql: sql(i, 'bare'), engine_type: settings.engine, current_catalog: settings.catalog, currentdb: settings.database,
      queue_name: settings.queue, conf: ['quelt.sql.sqlasync.enabled=true'],
    });
    const ms = Number(process.hrtime.bigint() - began) / 1e6;
    if (!answer.json?.is_success) throw new Error(answer.text);
    return ms;
  };

  // Warm both paths (connections, TLS sessions), then alternate so that both see the same load.
  await start(-1);
  await submit(-1);
  const plugins = [];
  const bare = [];
  for (let i = 0; i < rounds; i++) {
    plugins.push(await start(i));
    bare.push(await submit(i));
  }
  const p = summary(plugins);
  const b = summary(bare);
  console.log(JSON.stringify({
    rounds,
    asyncStart: p,
    submissionAlone: b,
    medianRatio: +(p.medianMs / b.medianMs).toFixed(2),
    medianOverheadMs: +(p.medianMs - b.medianMs).toFixed(2),
  }, null, 2));
} finally {
  await plugin?.stop();
  await emulator.stop();
}
