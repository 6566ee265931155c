#!/usr/bin/env node
// The demo: starts the local cloud emulator, starts the plug-in as Grafana does with a data
// source pointing at it, and shows a health check and a few dashboard queries as tables.
//
//   node e2e/demo.mjs [--binary PATH]
import { parseArgs } from 'node:util';
import { startEmulator } from './emulator/main.mjs';
import { PluginProcess, dataSource, defaultBinary } from './host-driver/driver.mjs';
import { formatFrame } from './host-driver/frames.mjs';

const { values } = parseArgs({ options: { binary: { type: 'string', default: defaultBinary } } });

const minute = 60_000;

function heading(text) {
  console.log(`\n=== ${text}`);
}

async function show(plugin, ds, title, query) {
  heading(title);
  console.log(query.json.rawSql.trim());
  const answers = await plugin.queryData(ds, [{ refId: 'A', ...query }]);
  const answer = answers.A;
  if (answer.error) console.log(`-> error (${answer.errorSource || 'plugin'}): ${answer.error}`);
  for (const frame of answer.frames) console.log(formatFrame(frame));
}

const emulator = await startEmulator({});
let plugin;
try {
  const { settings, secureSettings, env, metrics } = emulator.info;
  const { ak, sk, ...plain } = settings;
  const ds = dataSource({ jsonData: plain, secure: secureSettings, lastUpdated: Date.now() });
  plugin = await PluginProcess.start({ binary: values.binary, env });

  heading('Health check');
  const health = await plugin.checkHealth(ds);
  console.log(`${health.status}: ${health.message}${health.jsonDetails ? ` ${health.jsonDetails}` : ''}`);

  const to = metrics.end;
  const from = to - 10 * minute;
  await show(plugin, ds, 'Time series, last ten minutes of two hosts (wide form)', {
    from,
    to,
    json: {
      format: 0,
      rawSql: `SELECT ts AS time, host, cpu FROM metrics
               WHERE $__timeFilter(ts) AND host IN ('web-1', 'web-2') ORDER BY ts`,
    },
  });
  await show(plugin, ds, 'Table: load per host over the same range', {
    from,
    to,
    json: {
      format: 1,
      rawSql: `SELECT host, dc, round(avg(cpu), 2) AS avg_cpu, max(requests) AS peak_requests,
               sum(errors) AS errors FROM metrics WHERE $__timeFilter(ts) GROUP BY host, dc ORDER BY host`,
    },
  });
  await show(plugin, ds, 'Table: every type of the service, nulls included', {
    from,
    to,
    json: { format: 1, rawSql: 'SELECT * FROM all_types' },
  });
  await show(plugin, ds, 'A failing query', {
    from,
    to,
    json: { format: 1, rawSql: 'SELECT * FROM no_such_table' },
  });
} finally {
  await plugin?.stop();
  await emulator.stop();
}
