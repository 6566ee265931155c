#!/usr/bin/env node
// End-to-end throughput: one query whose result is a million rows of ten mixed columns, run by
// the real plug-in against the local emulator, decoded from the frame it answers with. Reports
// the plug-in's share (from the finished job to its whole answer arriving), the host side's
// decoding of that answer (here apache-arrow in Node, which Grafana does in Go), the plug-in's
// peak memory, and, for comparison, how long the emulator alone takes to serve the same result
// objects to a plain client, after each query. With --repeat, the query and the download are
// measured that many times, alternately, and the ratio is of the medians; later runs in the same
// process measure the harness's own Node process as it tires (its decoding and serving slow
// down while the plug-in's CPU per query stays the same), so the figures we keep are of first
// runs in fresh processes.
//
//   node --expose-gc bench/e2e_throughput.mjs [--binary PATH] [--rows N] [--repeat N]
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';

import { storageGet } from '../e2e/emulator/client.mjs';
import { startEmulator } from '../e2e/emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../e2e/host-driver/driver.mjs';
import { decodeFrame } from '../e2e/host-driver/frames.mjs';

const { values } = parseArgs({
  options: {
    binary: { type: 'string', default: defaultBinary },
    rows: { type: 'string', default: '1000000' },
    repeat: { type: 'string', default: '1' },
  },
});
const rows = Number(values.rows);
const repeat = Number(values.repeat);

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const sql = `SELECT range AS id, range * 2.5 AS amount, 'name-' || range AS name, range % 2 = 0 AS even,
  CAST(range % 100 AS INTEGER) AS bucket, CAST(range % 7 AS SMALLINT) AS weekday,
  DATE '2024-01-01' + CAST(range % 365 AS INTEGER) AS day,
  TIMESTAMP '2024-01-01' + INTERVAL (range) SECOND AS ts,
  CAST(range AS DECIMAL(18,2)) AS price, CASE WHEN range % 5 = 0 THEN NULL ELSE 'note ' || range END AS note
  FROM range(${rows})`;

// CPU seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

function peakRssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
  return kib / 1024;
}

const emulator = await startEmulator({});
let plugin;
try {
  const { settings, env } = emulator.info;
  const { sk, ...plain } = settings;
  const ds = dataSource({ jsonData: plain, secure: { sk }, lastUpdated: 1 });
  // Grafana's host (grpc-go) grows each connection's flow-control window with the measured
  // bandwidth-delay product, up to 16 MiB; grpc-js keeps 64 KiB unless told, which would make
  // this harness take a large answer in a thousand round trips that Grafana does not make.
  plugin = await PluginProcess.start({ binary: values.binary, env, clientOptions: { 'grpc-node.flow_control_window': 16 << 20 } });
  const rssBefore = peakRssMiB(plugin.child.pid);

  // The raw call, so that the answer's arrival and its decoding are timed apart.
  const request = {
    pluginContext: { orgId: '1', pluginId: 'quelt-datasource', dataSourceInstanceSettings: ds },
    headers: {},
    queries: [{ refId: 'A', maxDataPoints: '1000', intervalMS: '1000', timeRange: { fromEpochMS: '0', toEpochMS: '1' },
      json: Buffer.from(JSON.stringify({ rawSql: sql, format: 1 })) }],
  };
  const storage = { endpoint: env.QUELT_STORAGE_ENDPOINT, ca: readFileSync(env.SSL_CERT_FILE), accessKey: settings.ak, secretKey: sk };

  // When each storage request arrived, to place the plug-in's downloads in its share.
  const arrivals = [];
  const requests = emulator.storage.requests;
  const log = requests.push.bind(requests);
  requests.push = (...entries) => {
    for (const entry of entries) arrivals.push({ at: Date.now(), ...entry });
    return log(...entries);
  };

  const runs = [];
  for (let i = 0; i < repeat; ++i) {
    const cpuBefore = cpuSeconds(plugin.child.pid);
    const started = Date.now();
    const response = await new Promise((resolve, reject) =>
      plugin.data.QueryData(request, (error, r) => (error ? reject(error) : resolve(r))));
    const finished = Date.now();
    const pluginCpu = cpuSeconds(plugin.child.pid) - cpuBefore;
    const answer = response.responses.A;
    if (answer.error) throw new Error(answer.error);
    const frame = decodeFrame(answer.frames[0]);
    const decoded = Date.now();
    if (frame.rows !== rows || frame.fields.length !== 10) throw new Error(`unexpected frame ${frame.rows}x${frame.fields.length}`);

    const job = [...emulator.service.jobs.values()].at(-1);
    const jobDone = job.polls.at(-1);
    const gets = arrivals.filter((a) => a.at >= jobDone && a.method === 'GET' && !a.url.includes('metadata.json') && !a.url.includes('prefix='));
    // The plug-in's completion line is written once the answer is built and encoded, before gRPC
    // sends it: what follows is the transfer and the host's receiving.
    const completed = plugin.logLines().filter((l) => l['@message'] === 'Plugin Request Completed').at(-1);
    const run = {
      answerReadySeconds: completed ? (Date.parse(completed['@timestamp']) - jobDone) / 1000 : null,
      queryWallSeconds: (finished - started) / 1000,
      jobSeconds: (job.endedAt - job.submittedAt) / 1000,
      pluginSeconds: (finished - jobDone) / 1000,
      // From the finished job to the plug-in's first and last object request.
      firstObjectRequestSeconds: gets.length ? (gets[0].at - jobDone) / 1000 : null,
      lastObjectRequestSeconds: gets.length ? (gets.at(-1).at - jobDone) / 1000 : null,
      decodeSeconds: (decoded - finished) / 1000,
      answerMiB: +(answer.frames[0].length / 1048576).toFixed(1),
      pluginCpuSeconds: +pluginCpu.toFixed(2),
      pluginPeakRssMiB: +peakRssMiB(plugin.child.pid).toFixed(1),
      pluginRssAfterMiB: +rssMiB(plugin.child.pid).toFixed(1),
    };

    // The emulator alone: list the same result objects and download every one of them.
    const [bucket, ...prefix] = job.outcome.resultPath.replace('brumo://', '').split('/');
    const serveStart = Date.now();
    const listing = await storageGet(storage, `/${bucket}?prefix=${encodeURIComponent(prefix.join('/') + '/')}&max-keys=1000`);
    const keys = [...String(listing.body).matchAll(/<Key>([^<]+)<\/Key>/g)].map((m) => m[1]);
    let bytes = 0;
    for (const key of keys) bytes += (await storageGet(storage, `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`)).body.length;
    run.serveSeconds = (Date.now() - serveStart) / 1000;
    run.objects = keys.length;
    run.resultMiB = +(bytes / 1048576).toFixed(1);
    runs.push(run);
    // The decoded frame is garbage now; collected here, not while the next result is served.
    globalThis.gc?.();
  }
  const share = median(runs.map((r) => r.pluginSeconds));
  const serve = median(runs.map((r) => r.serveSeconds));

  console.log(JSON.stringify({
    rows,
    columns: 10,
    resultObjects: runs[0].objects,
    resultMiB: runs[0].resultMiB,
    answerMiB: runs[0].answerMiB,
    emulatorJobSeconds: runs.map((r) => r.jobSeconds),
    pluginShareSeconds: runs.map((r) => r.pluginSeconds),
    firstObjectRequestSeconds: runs.map((r) => r.firstObjectRequestSeconds),
    lastObjectRequestSeconds: runs.map((r) => r.lastObjectRequestSeconds),
    answerReadySeconds: runs.map((r) => r.answerReadySeconds),
    emulatorServeOnlySeconds: runs.map((r) => r.serveSeconds),
    decodeInNodeSeconds: runs.map((r) => r.decodeSeconds),
    pluginCpuSecondsPerQuery: runs.map((r) => r.pluginCpuSeconds),
    pluginPeakRssMiBAfterEach: runs.map((r) => r.pluginPeakRssMiB),
    pluginRssMiBAfterEach: runs.map((r) => r.pluginRssAfterMiB),
    medianShareSeconds: share,
    medianServeSeconds: serve,
    medianPluginRowsPerSecond: Math.round(rows / share),
    shareToServeRatio: +(share / serve).toFixed(2),
    pluginPeakRssMiB: +peakRssMiB(plugin.child.pid).toFixed(1),
    pluginRssAtStartMiB: +rssBefore.toFixed(1),
  }, null, 2));
} finally {
  await plugin?.stop();
  await emulator.stop();
}
