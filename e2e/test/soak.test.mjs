// A long run of the real executable against the emulator: a thousand mixed queries, twenty in
// flight at a time. Every query must get exactly its own answer, and once the process has warmed
// up its open files, threads and resident memory must stay flat: a leak of one file, one thread
// or a few KiB per query shows up here long before it takes a host down.
//
// One query per QueryData request: that keeps exactly twenty queries in flight, each answer
// belongs to exactly one query, and a request never waits for a slower query of its own.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { HOSTS, METRIC_DAYS, metricValues } from '../emulator/seed.mjs';
import { PluginProcess, dataSource, defaultBinary } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;

const SEED = 0x5eed;
const TOTAL = 1000;
const IN_FLIGHT = 20;
const BLOCK = 100;  // the process is sampled after each block, once its queries have all ended
const WARM_UP = 200;  // connection pools, caches and the allocator's arenas have grown by then

// Bounds against the figures after warm-up. Eight blocks of a hundred queries follow: a leak of
// one file or one thread per query adds 100 by the next sample (even one per retried query adds
// well over 10 by the end), and a leak of 10 KiB per query adds 8 MiB by the end. The slack is
// what a healthy process may move by: a few more pooled connections when more requests happen to
// overlap, gRPC and query threads still winding down, allocator arenas keeping freed memory.
// (Measured on a busy 2-core machine: no file and at most one thread more than after warm-up,
// resident memory within 2 MiB.)
const FD_SLACK = 10;
const THREAD_SLACK = 5;
const RSS_SLACK_KIB = 8 * 1024;
const THREAD_SETTLE_MS = 5000;  // threads of just-finished queries may still be exiting

const METRICS_END = Date.parse('2024-03-09T12:00:00Z');
const METRICS_START = METRICS_END - METRIC_DAYS * 86400_000;
const ns = (ms) => BigInt(ms) * 1000000n;
const prefix = 'error querying the database: ';

// mulberry32: a small seeded generator, so the mix and every value are the same on each run.
function generator(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)) };
}

const range = (n, f) => Array.from({ length: n }, (_, r) => f(r));

// Query i of the run: its statement and the answer it must get, as the name, type, values (and
// labels) of every field, or as the exact error text.
function plan(i, rnd) {
  const table = (directive = '') => {
    const n = rnd.int(1, 5);
    const a = rnd.int(-1000, 1000);
    return {
      sql: `${directive}SELECT ${i} AS i, ${a} * range AS v, 'q${i}-' || range AS s, range % 2 = 0 AS even FROM range(${n})`,
      fields: [
        ['i', 'int32', range(n, () => i)],
        ['v', 'int64', range(n, (r) => BigInt(a * r))],
        ['s', 'string', range(n, (r) => `q${i}-${r}`)],
        ['even', 'bool', range(n, (r) => r % 2 === 0)],
      ],
    };
  };
  // Each object of a retried result costs a wait of the storage client, so those stay smaller.
  const spread = (directive = '', most = 40) => {
    const n = rnd.int(10, most);
    const per = rnd.int(3, 9);
    return {
      sql: `-- emulator: rows-per-object=${per}\n${directive}SELECT range AS n, ${i} - range AS d FROM range(${n})`,
      fields: [['n', 'int64', range(n, (r) => BigInt(r))], ['d', 'int64', range(n, (r) => BigInt(i - r))]],
    };
  };
  const roll = rnd.next();
  if (roll < 0.28) return { kind: 'table', ...table() };
  if (roll < 0.38) {
    const d = rnd.int(0, 4000);
    const m = rnd.int(0, 100000);
    const x = rnd.int(-10000, 10000);
    return {
      kind: 'times',
      sql: `SELECT DATE '2020-01-01' + ${d} AS d, TIMESTAMP '2024-03-09 12:00:00' + INTERVAL ${m} MINUTE AS t, `
        + `${x}::DOUBLE / 4 AS x, NULL::INTEGER AS z, '${i}' AS tag`,
      fields: [
        ['d', 'time', [ns(Date.UTC(2020, 0, 1 + d))]],
        ['t', 'time', [ns(Date.UTC(2024, 2, 9, 12) + m * 60000)]],
        ['x', 'float64', [x / 4]],
        ['z', 'int32', [null]],
        ['tag', 'string', [String(i)]],
      ],
    };
  }
  if (roll < 0.46) {
    // A time series through the time macro: one field per host, in the order of the host names.
    const minutes = rnd.int(1, 6);
    const first = rnd.int(0, METRIC_DAYS * 1440 - minutes);
    const hosts = [3, 1];  // cache-1 and web-2
    const times = range(minutes, (k) => METRICS_START + (first + k) * 60000);
    return {
      kind: 'series',
      format: 0,
      from: times[0],
      to: times.at(-1),
      sql: `SELECT ts AS time, host, requests FROM metrics WHERE $__timeFilter(ts) `
        + `AND host IN (${hosts.map((h) => `'${HOSTS[h]}'`).join(', ')}) ORDER BY ts, host DESC`,  // rows name web-2 first
      fields: [
        ['time', 'time', times.map(ns)],
        ...hosts.map((h) => ['requests', 'int32', range(minutes, (k) => metricValues(h, first + k).requests), { host: HOSTS[h] }]),
      ],
    };
  }
  if (roll < 0.60) {
    const shape = rnd.int(0, 2);
    if (shape === 0) return { kind: 'bad-sql', sql: `SELECT error('soak query ${i} fails')`, error: `${prefix}Invalid Input Error: soak query ${i} fails` };
    if (shape === 1) {
      const sql = `SELECT 'x${i}'::INTEGER`;
      // DuckDB points at the cast, below the statement it quotes after "LINE 1: ".
      const caret = ' '.repeat('LINE 1: '.length + sql.indexOf('::'));
      return { kind: 'bad-sql', sql, error: `${prefix}Conversion Error: Could not convert string 'x${i}' to INT32\n\nLINE 1: ${sql}\n${caret}^` };
    }
    const sql = `SELEC ${i}`;
    return {
      kind: 'bad-sql', sql, error: `${prefix}Failed to extract statements: Parser Error: syntax error at or near "SELEC"\n\nLINE 1: ${sql}\n        ^`,
    };
  }
  if (roll < 0.68) return { kind: 'cancel', sql: `/* emulator: cancel */ SELECT ${i}`, error: `${prefix}The job was cancelled` };
  if (roll < 0.82) return { kind: 'spread', ...spread() };
  if (roll < 0.92) return { kind: 'retried', ...table(`/* emulator: storage-503=${rnd.int(1, 2)} */ `) };
  if (roll < 0.985) return { kind: 'retried-spread', ...spread('/* emulator: storage-503=1 */ ', 20) };
  return {
    kind: 'storage-error',
    sql: `/* emulator: storage-503=4 */ SELECT ${i} AS i`,
    error: `${prefix}get brumo obj error:brumo: service returned error: Status=503 Service Unavailable, Code=SlowDown, `
      + 'Message=Please reduce your request rate., RequestId=fault-4',
  };
}

// How long the storage client's waits keep a query busy, roughly: 1 to 4 for the retried kinds.
function slowness(q) {
  return Number(/storage-503=(\d)/.exec(q.sql)?.[1] ?? 0);
}

function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { fds: readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS') };
}

describe('soak', () => {
  let storageDir;
  let emulator;
  let plugin;
  let ds;

  before(async () => {
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    // Jobs answer their final status on the first poll, so a query costs about the plug-in's
    // one-second pause before it, plus the storage client's waits where a 503 is injected.
    // The run leaves thousands of small objects behind; removing them from a disk can take longer
    // than the run itself, so they are kept in memory where the system offers a memory file system.
    storageDir = mkdtempSync(join(existsSync('/dev/shm') ? '/dev/shm' : tmpdir(), 'quelt-soak-'));
    emulator = await startEmulator({ metricsEnd: METRICS_END, launchingPolls: 0, runningPolls: 0, storageDir });
    const { settings, env } = emulator.info;
    const { sk, ...plain } = settings;
    ds = dataSource({ jsonData: plain, secure: { sk }, lastUpdated: 1 });
    plugin = await PluginProcess.start({ binary, env: { ...env, TZ: 'UTC' } });
  });
  after(async () => {
    await plugin?.stop();
    await emulator?.stop();
    if (storageDir) rmSync(storageDir, { recursive: true, force: true });
  });

  test(`${TOTAL} mixed queries, ${IN_FLIGHT} at a time: exact answers, flat files, threads and memory`, { timeout: 900_000 }, async () => {
    const rnd = generator(SEED);
    const queries = range(TOTAL, (i) => plan(i, rnd));
    const wrong = [];
    const kinds = {};

    async function runOne(i) {
      const q = queries[i];
      const began = Date.now();
      const from = q.from ?? METRICS_END - 3600_000;
      const to = q.to ?? METRICS_END;
      let answer;
      try {
        answer = (await plugin.queryData(ds, [{ refId: 'A', from, to, json: { rawSql: q.sql, format: q.format ?? 1 } }])).A;
      } catch (err) {
        wrong.push(`query ${i} (${q.kind}): request failed: ${err.message}`);
        return;
      }
      try {
        if (q.error !== undefined) {
          // A failed query carries one frame without fields: the SQL as sent, for the inspector.
          const sent = answer.frames.map((f) => [f.fields.length, f.meta?.executedQueryString]);
          assert.deepEqual({ error: answer.error, sent }, { error: q.error, sent: [[0, q.sql]] });
        } else {
          assert.equal(answer.error, '');
          assert.equal(answer.frames.length, 1);
          const got = answer.frames[0].fields.map((f) => (f.labels ? [f.name, f.type, f.values, f.labels] : [f.name, f.type, f.values]));
          assert.deepEqual(got, q.fields);
        }
      } catch (err) {
        wrong.push(`query ${i} (${q.kind}) ${JSON.stringify(q.sql)}: ${err.message}`);
      }
      const kind = (kinds[q.kind] ??= { count: 0, seconds: 0 });
      kind.count += 1;
      kind.seconds += (Date.now() - began) / 1000;
    }

    // Twenty workers take the block's queries, those that wait on storage retries first, so the
    // block does not end with one slow query running alone; it ends when all have answered.
    async function runBlock(start) {
      const order = range(BLOCK, (k) => start + k).sort((a, b) => slowness(queries[b]) - slowness(queries[a]) || a - b);
      let next = 0;
      const worker = async () => {
        while (next < order.length) await runOne(order[next++]);
      };
      await Promise.all(range(IN_FLIGHT, worker));
    }

    const pid = plugin.child.pid;
    const started = Date.now();
    const samples = [];
    let baseline;
    for (let start = 0; start < TOTAL; start += BLOCK) {
      await runBlock(start);
      const done = start + BLOCK;
      if (done < WARM_UP) continue;
      let figures = processFigures(pid);
      if (baseline) {
        const settleUntil = Date.now() + THREAD_SETTLE_MS;
        while (figures.threads > baseline.threads + THREAD_SLACK && Date.now() < settleUntil) {
          await new Promise((resolve) => setTimeout(resolve, 100));
          figures = processFigures(pid);
        }
      }
      samples.push({ after: done, seconds: Math.round((Date.now() - started) / 1000), ...figures });
      baseline ??= figures;
    }
    const mix = Object.entries(kinds).map(([kind, k]) => `${kind} ${k.count} (${(k.seconds / k.count).toFixed(1)} s each)`);
    const report = `mix ${mix.join(', ')}; samples ${JSON.stringify(samples)}`;
    process.stderr.write(`soak: ${report}\n`);

    assert.deepEqual(wrong.slice(0, 10), [], `${wrong.length} of ${TOTAL} queries got a wrong answer`);
    for (const s of samples) {
      assert.ok(s.fds <= baseline.fds + FD_SLACK, `open files ${s.fds} after ${s.after} queries, ${baseline.fds} after warm-up; ${report}`);
      assert.ok(s.threads <= baseline.threads + THREAD_SLACK,
        `threads ${s.threads} after ${s.after} queries, ${baseline.threads} after warm-up; ${report}`);
      assert.ok(s.rssKiB <= baseline.rssKiB + RSS_SLACK_KIB,
        `resident ${s.rssKiB} KiB after ${s.after} queries, ${baseline.rssKiB} KiB after warm-up; ${report}`);
    }

    // After all that the plug-in stops cleanly, and every line it wrote to standard error is one
    // JSON log record.
    assert.deepEqual(await plugin.stop(), { code: 0, signal: null });
    const lines = plugin.stderr.split('\n').filter((line) => line !== '');
    assert.ok(lines.length > 0);
    for (const line of lines) {
      let record;
      assert.doesNotThrow(() => { record = JSON.parse(line); }, `not a JSON log line: ${line}`);
      assert.equal(typeof record?.['@message'], 'string', line);
      assert.equal(typeof record['@level'], 'string', line);
    }
  });
});
