#!/usr/bin/env node
// Command-line host: starts the plug-in as Grafana would, runs one command against a data source
// and prints the answer as text (frames as tables).
//
//   node cli.mjs [options] health
//   node cli.mjs [options] query SQL [SQL...]      each SQL is one query, refIds A, B, ...
//   node cli.mjs [options] resource PATH
//   node cli.mjs [options] metrics
//
// Options:
//   --binary PATH         the executable (default: $QUELT_PLUGIN_BINARY or the build tree's)
//   --settings JSON|@FILE the data source's plain settings
//   --secure JSON|@FILE   its decrypted secure settings, such as {"sk": "..."}
//   --format N|NAME       query format: 0/time_series, 1/table (default), 2/logs, 3/trace
//   --from T --to T       time range (ISO 8601 or milliseconds; default: the last hour)
//   --method M --body B   for resource calls
//   --json                print the raw answer as JSON instead of tables
//
// Exit status: 0 on success, 1 when the plug-in reports a failure, 2 on bad usage.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { PluginProcess, dataSource, defaultBinary } from './driver.mjs';
import { formatFrame, toJson } from './frames.mjs';

const formats = { time_series: 0, timeseries: 0, table: 1, logs: 2, trace: 3 };

function readJsonOption(value, name) {
  if (value === undefined) return {};
  const text = value.startsWith('@') ? readFileSync(value.slice(1), 'utf8') : value;
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new UsageError(`--${name} is not JSON: ${error.message}`);
  }
}

function readTime(value, fallback) {
  if (value === undefined) return fallback;
  const t = /^\d+$/.test(value) ? Number(value) : Date.parse(value);
  if (Number.isNaN(t)) throw new UsageError(`not a time: ${value}`);
  return t;
}

class UsageError extends Error {}

export async function main(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {
      binary: { type: 'string', default: defaultBinary },
      settings: { type: 'string' },
      secure: { type: 'string' },
      format: { type: 'string', default: '1' },
      from: { type: 'string' },
      to: { type: 'string' },
      method: { type: 'string', default: 'GET' },
      body: { type: 'string', default: '' },
      json: { type: 'boolean', default: false },
    },
  });
  const [command, ...rest] = positionals;
  if (!command) throw new UsageError('no command: use health, query, resource or metrics');
  const ds = dataSource({
    jsonData: readJsonOption(values.settings, 'settings'),
    secure: readJsonOption(values.secure, 'secure'),
    lastUpdated: Date.now(),
  });
  const format = values.format in formats ? formats[values.format] : Number(values.format);
  if (!Number.isInteger(format) || format < 0) throw new UsageError(`bad --format ${values.format}`);

  const plugin = await PluginProcess.start({ binary: values.binary });
  let ok = true;
  try {
    if (command === 'health') {
      const result = await plugin.checkHealth(ds);
      ok = result.status === 'OK';
      console.log(values.json ? toJson(result) : `${result.status}: ${result.message}`);
    } else if (command === 'query') {
      if (rest.length === 0) throw new UsageError('query needs SQL text');
      const now = Date.now();
      const from = readTime(values.from, now - 3600000);
      const to = readTime(values.to, now);
      const queries = rest.map((sql, i) => ({
        refId: String.fromCharCode(65 + i),
        from,
        to,
        json: { rawSql: sql, format },
      }));
      const answers = await plugin.queryData(ds, queries);
      if (values.json) console.log(toJson(answers, 2));
      for (const q of queries) {
        const answer = answers[q.refId];
        if (!answer) { ok = false; console.log(`${q.refId}: no answer`); continue; }
        if (answer.error) ok = false;
        if (values.json) continue;
        if (answer.error) console.log(`${q.refId}: error (${answer.errorSource || 'unknown source'}, status ${answer.status}): ${answer.error}`);
        for (const frame of answer.frames) console.log(`${formatFrame(frame)}\n`);
      }
    } else if (command === 'resource') {
      const result = await plugin.callResource(ds, { path: rest[0] ?? '', method: values.method, body: values.body });
      ok = result.status < 400;
      console.log(values.json ? toJson(result) : `${result.status}\n${result.body}`);
    } else if (command === 'metrics') {
      process.stdout.write(await plugin.collectMetrics());
    } else {
      throw new UsageError(`unknown command ${command}`);
    }
  } finally {
    await plugin.stop();
  }
  return ok ? 0 : 1;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main(process.argv.slice(2)).then(
    (code) => { process.exitCode = code; },
    (error) => {
      console.error(error instanceof UsageError ? `usage: ${error.message}` : error.message);
      process.exitCode = error instanceof UsageError ? 2 : 1;
    },
  );
}
