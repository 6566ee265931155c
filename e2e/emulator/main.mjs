// The local cloud emulator in one command: object storage (storage.mjs) and the SQL job service
// (quelt-service.mjs), both on HTTPS with one throw-away test certificate authority.
//
//   node e2e/emulator/main.mjs [--host 127.0.0.1] [--sql-port 0] [--storage-port 0] [--pki DIR]
//       [--project-id ID] [--access-key AK] [--secret-key SK] [--launching-polls 1]
//       [--running-polls 1] [--rows-per-object 100000] [--metrics-end ISO-TIME]
//       [--max-skew SECONDS] [--verbose]
//
// When ready it prints one JSON line on standard output, then a readable summary on standard error:
//   {"settings":{"region":..,"projectId":..,"catalog":"quelt","database":"demo","queue":"default",
//                "ak":..,"sk":..,"engine":"spark"},
//    "secureSettings":{"ak":..,"sk":..},
//    "env":{"QUELT_SQL_ENDPOINT":"https://127.0.0.1:P1","QUELT_STORAGE_ENDPOINT":"https://127.0.0.1:P2",
//           "SSL_CERT_FILE":"/.../ca.pem"},
//    "bucket":"quelt-results","pkiDir":"/...","metrics":{"start":ms,"end":ms}}
// "settings" is the data source's settings JSON ("ak" and "sk" also in "secureSettings", where the
// host keeps them); "env" is the plug-in process's environment. The keys are made afresh for every run and
// only this emulator accepts them. SIGTERM or SIGINT stops everything and exits with status 0.
import { loadPki } from './pki.mjs';
import { startQueltService } from './quelt-service.mjs';
import { newAccessKey, newSecretKey, parseArgs, startStorage, stopOnSignals } from './storage.mjs';

export const REGION = 'local-1';

export async function startEmulator(options = {}) {
  const pki = loadPki(options.pkiDir);
  const accessKey = options.accessKey ?? newAccessKey();
  const secretKey = options.secretKey ?? newSecretKey();
  const projectId = options.projectId ?? newAccessKey().toLowerCase();
  const storage = await startStorage({
    host: options.host, port: options.storagePort, pkiDir: pki.dir, dir: options.storageDir, accessKey, secretKey,
    maxSkewSeconds: options.maxSkewSeconds, verbose: options.verbose,
  });
  let service;
  try {
    service = await startQueltService({
      storage, pki, host: options.host, port: options.sqlPort, projectId, accessKey, secretKey,
      launchingPolls: options.launchingPolls, runningPolls: options.runningPolls,
      rowsPerObject: options.rowsPerObject, maxSkewSeconds: options.maxSkewSeconds,
      metricsEnd: options.metricsEnd, now: options.now, verbose: options.verbose,
    });
  } catch (err) {
    await storage.stop();
    pki.cleanup();
    throw err;
  }
  const info = {
    settings: {
      region: REGION, projectId, catalog: service.catalog, database: service.database, queue: service.queue,
      ak: accessKey, sk: secretKey, engine: 'spark',
    },
    secureSettings: { ak: accessKey, sk: secretKey },
    env: { QUELT_SQL_ENDPOINT: service.endpoint, QUELT_STORAGE_ENDPOINT: storage.endpoint, SSL_CERT_FILE: pki.caFile },
    bucket: service.bucket,
    pkiDir: pki.dir,
    metrics: { start: service.metricsStart, end: service.metricsEnd },
  };
  return {
    info,
    storage,
    service,
    pki,
    async stop() {
      await service.stop();
      await storage.stop();
      pki.cleanup();
    },
  };
}

function summary(info) {
  const s = info.settings;
  return [
    'Quelt cloud emulator ready',
    `  SQL service      ${info.env.QUELT_SQL_ENDPOINT}`,
    `  object storage   ${info.env.QUELT_STORAGE_ENDPOINT} (bucket ${info.bucket})`,
    `  test CA          ${info.env.SSL_CERT_FILE}`,
    `  data source      region=${s.region} projectId=${s.projectId} catalog=${s.catalog} database=${s.database} queue=${s.queue}`,
    `  tables           metrics (${new Date(info.metrics.start).toISOString()} .. ${new Date(info.metrics.end).toISOString()}), all_types, text_types`,
    '  stop with Ctrl-C or SIGTERM',
    '',
  ].join('\n');
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2), {
      host: 'string', 'sql-port': 'number', 'storage-port': 'number', pki: 'string', 'project-id': 'string',
      'access-key': 'string', 'secret-key': 'string', 'launching-polls': 'number', 'running-polls': 'number',
      'rows-per-object': 'number', 'metrics-end': 'string', 'max-skew': 'number', verbose: 'flag',
    });
  } catch (err) {
    process.stderr.write(`main.mjs: ${err.message}\n`);
    process.exit(2);
  }
  let metricsEnd;
  if (args['metrics-end'] !== undefined) {
    metricsEnd = Date.parse(args['metrics-end']);
    if (Number.isNaN(metricsEnd)) {
      process.stderr.write('main.mjs: --metrics-end needs a date and time such as 2024-03-09T12:00:00Z\n');
      process.exit(2);
    }
  }
  const emulator = await startEmulator({
    host: args.host, sqlPort: args['sql-port'], storagePort: args['storage-port'], pkiDir: args.pki,
    projectId: args['project-id'], accessKey: args['access-key'], secretKey: args['secret-key'],
    launchingPolls: args['launching-polls'], runningPolls: args['running-polls'],
    rowsPerObject: args['rows-per-object'], metricsEnd, maxSkewSeconds: args['max-skew'], verbose: args.verbose,
  });
  stopOnSignals(emulator.stop);
  process.stdout.write(`${JSON.stringify(emulator.info)}\n`);
  process.stderr.write(summary(emulator.info));
}

if (import.meta.url === (await import('node:url')).pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`main.mjs: ${err.stack ?? err.message}\n`);
    process.exit(1);
  });
}
