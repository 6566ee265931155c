// The SQL job service of the local emulator, over HTTPS with the test certificate authority:
//
//   POST /v1.0/{project_id}/jobs/submit-job     body {"sql", "engine_type", "current_catalog",
//                                               "currentdb", "queue_name", "conf", "tags"}
//   GET  /v1.0/{project_id}/jobs/{job_id}/status
//   GET  /emulator/jobs                         (unsigned) what every job was sent and when it
//                                               was polled, for tests that check the wire
//
// Every job request must carry a valid SDK-HMAC-SHA256 signature; a bad one gets 401 with an error
// body {"error_code", "error_msg"} and an X-Request-Id header, as do the other refused requests
// (unknown project 403, unknown job or path 404, unreadable body 400).
//
// Each statement runs in DuckDB (catalog "quelt", database "demo" by default; see seed.mjs). A job
// answers "LAUNCHING" for the first `launchingPolls` status calls, "RUNNING" for the next
// `runningPolls` (and for as long as the statement still runs), then "FINISHED", "FAILED" (with
// DuckDB's error text as "message") or "CANCELLED". A finished job's result goes to object storage
// under "brumo://<bucket>/results/<job id>": data objects "part-NNNNN-<query id>-c000.csv" of at
// most `rowsPerObject` records each (one empty object for an empty result), an empty "_SUCCESS"
// and "metadata.json" with {"queryId": <query id>}; the status "detail" holds the schema JSON.
//
// Directives for tests, in a comment of the statement: /* emulator: <word> ... */ or
// -- emulator: <word> ... (words separated by spaces):
//   reject             the submission is answered 200 with is_success false
//   submit-status=N    the submission is answered with HTTP status N and an error body
//   status-status=N    every status call of the job is answered with HTTP status N
//   fail               the job ends FAILED with "The emulator failed this job on purpose"
//   cancel             the job ends CANCELLED with "The job was cancelled"
//   polls=N            the Nth status call is the first that may answer a final status
//   rows-per-object=N  result objects of at most N records
//   no-result-path     the job finishes without "result_path"
//   bad-detail         the job finishes with a "detail" that is not JSON
//   storage-503=N      the first N GETs of each of the job's result objects (metadata.json and
//                      _SUCCESS too) are answered 503 SlowDown by the storage; later ones succeed
// Submissions are also rejected (200, is_success false) for an empty statement and for an unknown
// catalog, database or queue.
import { randomUUID } from 'node:crypto';
import https from 'node:https';

import { DuckDBInstance } from '@duckdb/node-api';

import { ObjectWriter, schemaJson } from './results.mjs';
import { verify } from './sdk-signature.mjs';
import { CATALOG, DATABASE, DECLARED_TYPES, seed } from './seed.mjs';

export const DEFAULT_QUEUE = 'default';
const MAX_BODY = 16 << 20;

// Finds the directive words in the statement's comments, outside string literals.
export function parseDirectives(sql) {
  const words = [];
  const take = (comment) => {
    const text = comment.trim();
    if (text.startsWith('emulator:')) words.push(...text.slice('emulator:'.length).split(/\s+/).filter(Boolean));
  };
  for (let i = 0; i < sql.length; i++) {
    const c = sql[i];
    if (c === "'" || c === '"') {
      const end = sql.indexOf(c, i + 1);
      i = end < 0 ? sql.length : end;
    } else if (c === '-' && sql[i + 1] === '-') {
      const end = sql.indexOf('\n', i);
      take(sql.slice(i + 2, end < 0 ? sql.length : end));
      i = end < 0 ? sql.length : end;
    } else if (c === '/' && sql[i + 1] === '*') {
      const end = sql.indexOf('*/', i + 2);
      take(sql.slice(i + 2, end < 0 ? sql.length : end));
      i = end < 0 ? sql.length : end + 1;
    }
  }
  const directives = {};
  for (const word of words) {
    const eq = word.indexOf('=');
    if (eq < 0) directives[word] = true;
    else {
      const n = Number(word.slice(eq + 1));
      if (Number.isInteger(n) && n >= 0) directives[word.slice(0, eq)] = n;
    }
  }
  return directives;
}

function quoteIdent(name) {
  return `"${name.replaceAll('"', '""')}"`;
}

export async function startQueltService(options) {
  const {
    storage,
    pki,
    host = '127.0.0.1',
    port = 0,
    projectId,
    accessKey,
    secretKey,
    bucket = storage.buckets[0],
    queues = [DEFAULT_QUEUE],
    launchingPolls = 1,
    runningPolls = 1,
    rowsPerObject = 100000,
    maxSkewSeconds = 900,
    metricsEnd,
    now = Date.now,
    verbose = false,
  } = options;
  const log = verbose ? (line) => process.stderr.write(`quelt-service: ${line}\n`) : () => {};
  const keys = new Map([[accessKey, secretKey]]);

  const db = await DuckDBInstance.create(':memory:');
  const setup = await db.connect();
  const seeded = await seed(setup, { metricsEnd });
  const schemas = new Set(
    (await (await setup.runAndReadAll(`SELECT schema_name FROM information_schema.schemata WHERE catalog_name = '${CATALOG}'`)).getRows())
      .map((r) => r[0]),
  );
  setup.closeSync();

  const jobs = new Map();

  function send(res, status, body, requestId = randomUUID()) {
    const text = JSON.stringify(body);
    res.writeHead(status, {
      'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(text),
      'X-Request-Id': requestId,
    });
    res.end(text);
  }
  const sendError = (res, status, code, message) => send(res, status, { error_code: code, error_msg: message });

  const resultPrefix = (job) => `results/${job.id}`;

  async function writeResult(job, result) {
    const prefix = resultPrefix(job);
    const columns = result.columnNames().map((name, i) => ({ name, type: result.columnType(i) }));
    const writer = new ObjectWriter(columns.map((c) => c.type), {
      rowsPerObject: job.directives['rows-per-object'] || rowsPerObject,
      flush: (body, n) =>
        storage.putObject(bucket, `${prefix}/part-${String(n).padStart(5, '0')}-${job.queryId}-c000.csv`, body, 'text/csv'),
    });
    for await (const chunk of result) await writer.addColumns(chunk.getColumns());
    await writer.close();
    await storage.putObject(bucket, `${prefix}/_SUCCESS`, '');
    await storage.putObject(bucket, `${prefix}/metadata.json`, JSON.stringify({ queryId: job.queryId, jobId: job.id }), 'application/json');
    return {
      status: 'FINISHED',
      message: '',
      detail: job.directives['bad-detail'] ? 'not a schema' : schemaJson(columns, DECLARED_TYPES),
      resultPath: job.directives['no-result-path'] ? undefined : `brumo://${bucket}/${prefix}`,
      rows: writer.totalRows,
    };
  }

  async function execute(job) {
    if (job.directives.cancel) return { status: 'CANCELLED', message: 'The job was cancelled' };
    if (job.directives.fail) return { status: 'FAILED', message: 'The emulator failed this job on purpose' };
    const connection = await db.connect();
    try {
      await connection.run(`USE ${quoteIdent(job.catalog)}.${quoteIdent(job.database)}`);
      const result = await connection.stream(job.statement);
      return await writeResult(job, result);
    } catch (err) {
      return { status: 'FAILED', message: err.message };
    } finally {
      connection.closeSync();
    }
  }

  function submit(req, res, body) {
    let request;
    try {
      request = JSON.parse(body.toString('utf8'));
    } catch {
      return sendError(res, 400, 'QUELT.0400', 'The request body is not valid JSON');
    }
    if (request === null || typeof request !== 'object' || Array.isArray(request) || typeof request.sql !== 'string') {
      return sendError(res, 400, 'QUELT.0400', 'The request body must be an object with a string member "sql"');
    }
    const { sql, engine_type: engine = 'spark', current_catalog: catalog = CATALOG, currentdb: database = DATABASE,
      queue_name: queue = DEFAULT_QUEUE, conf = [] } = request;
    if (engine !== 'spark' && engine !== 'kavrinEngine') {
      return sendError(res, 400, 'QUELT.0400', `Unknown engine_type: ${engine}`);
    }
    if (!Array.isArray(conf) || conf.some((c) => typeof c !== 'string')) {
      return sendError(res, 400, 'QUELT.0400', '"conf" must be a list of texts');
    }
    const directives = parseDirectives(sql);
    if (directives['submit-status'] >= 400) {
      return sendError(res, directives['submit-status'], 'QUELT.9999', 'The emulator refused this request on purpose');
    }
    const reject = (message) => send(res, 200, { is_success: false, message });
    if (directives.reject) return reject('The emulator rejected this submission on purpose');
    if (!sql.trim()) return reject('The sql statement is empty');
    if (catalog !== CATALOG) return reject(`Catalog ${catalog} does not exist`);
    if (!schemas.has(database)) return reject(`Database ${database} does not exist in catalog ${catalog}`);
    if (!queues.includes(queue)) return reject(`Queue ${queue} does not exist`);

    const job = {
      id: randomUUID(),
      queryId: randomUUID().replaceAll('-', ''),
      statement: sql,
      engine,
      catalog,
      database,
      queue,
      conf,
      directives,
      submittedAt: now(),
      polls: [],
      request: { headers: pickHeaders(req.headers), body: body.toString('utf8') },
      outcome: null,
    };
    const finalAt = directives.polls !== undefined ? Math.max(1, directives.polls) : launchingPolls + runningPolls + 1;
    job.launchingUntil = directives.polls !== undefined ? Math.min(1, finalAt - 1) : launchingPolls;
    job.finalAt = finalAt;
    // Armed before the submission is answered, so no GET of the result can come first.
    if (directives['storage-503'] > 0) {
      storage.failObjects(bucket, `${resultPrefix(job)}/`, { status: 503, count: directives['storage-503'] });
    }
    job.done = execute(job).then((outcome) => {
      job.outcome = outcome;
      job.endedAt = now();
      log(`job ${job.id} ${outcome.status}${outcome.message ? `: ${outcome.message}` : ''}`);
    });
    jobs.set(job.id, job);
    log(`job ${job.id} submitted: ${sql.slice(0, 200)}`);
    return send(res, 200, { is_success: true, message: '', job_id: job.id, job_type: 'QUERY', job_mode: 'async' });
  }

  function status(res, jobId) {
    const job = jobs.get(jobId);
    if (!job) return sendError(res, 404, 'QUELT.0404', `The job ${jobId} does not exist`);
    if (job.directives['status-status'] >= 400) {
      return sendError(res, job.directives['status-status'], 'QUELT.9999', 'The emulator refused this request on purpose');
    }
    job.polls.push(now());
    const n = job.polls.length;
    let state = 'RUNNING';
    if (n <= job.launchingUntil) state = 'LAUNCHING';
    else if (n >= job.finalAt && job.outcome) state = job.outcome.status;
    const out = job.outcome && state === job.outcome.status ? job.outcome : null;
    const body = {
      job_id: job.id,
      job_type: 'QUERY',
      queue_name: job.queue,
      owner: 'emulator',
      start_time: job.submittedAt,
      duration: (out ? job.endedAt : now()) - job.submittedAt,
      status: state,
      input_row_count: out?.rows ?? 0,
      bad_row_count: 0,
      input_size: 0,
      result_count: out?.rows ?? 0,
      database_name: job.database,
      table_name: '',
      detail: out?.detail ?? '',
      user_conf: JSON.stringify(job.conf),
      result_format: 'csv',
      statement: job.statement,
      is_success: true,
      message: out?.message ?? '',
      job_mode: 'async',
      tags: [],
    };
    if (out?.resultPath) body.result_path = out.resultPath;
    return send(res, 200, body);
  }

  function pickHeaders(headers) {
    const out = {};
    for (const name of ['user-agent', 'content-type', 'x-project-id', 'x-sdk-date']) {
      if (headers[name] !== undefined) out[name] = headers[name];
    }
    out.signedHeaders = /SignedHeaders=([^,]*)/.exec(headers.authorization ?? '')?.[1] ?? '';
    return out;
  }

  function jobsReport() {
    return [...jobs.values()].map((j) => ({
      job_id: j.id, query_id: j.queryId, statement: j.statement, engine_type: j.engine, current_catalog: j.catalog,
      currentdb: j.database, queue_name: j.queue, conf: j.conf, request: j.request, submitted_at: j.submittedAt,
      polls: j.polls, ended_at: j.endedAt ?? null, status: j.outcome?.status ?? null,
    }));
  }

  async function handle(req, res) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > MAX_BODY) return sendError(res, 413, 'QUELT.0413', 'The request body is too large');
      chunks.push(chunk);
    }
    const body = Buffer.concat(chunks);
    const url = req.url ?? '/';
    const q = url.indexOf('?');
    const rawPath = q < 0 ? url : url.slice(0, q);
    const rawQuery = q < 0 ? '' : url.slice(q + 1);

    if (req.method === 'GET' && rawPath === '/emulator/jobs') return send(res, 200, jobsReport());

    const refusal = verify({
      method: req.method, rawPath, rawQuery, headers: req.headersDistinct, body, keys, now: now(), maxSkewSeconds,
    });
    if (refusal) {
      log(`${req.method} ${rawPath} refused: ${refusal}`);
      return sendError(res, 401, 'QUELT.0401', `Incorrect authentication information: ${refusal}`);
    }

    const parts = rawPath.split('/');
    // ["", "v1.0", project, "jobs", "submit-job"] or ["", "v1.0", project, "jobs", id, "status"]
    const isSubmit = parts.length === 5 && parts[4] === 'submit-job' && req.method === 'POST';
    const isStatus = parts.length === 6 && parts[5] === 'status' && req.method === 'GET';
    if (parts[1] !== 'v1.0' || parts[3] !== 'jobs' || !(isSubmit || isStatus)) {
      return sendError(res, 404, 'QUELT.0404', `No such operation: ${req.method} ${rawPath}`);
    }
    const project = decodeURIComponent(parts[2]);
    const headerProject = req.headers['x-project-id'];
    if (project !== projectId || (headerProject !== undefined && headerProject !== projectId)) {
      return sendError(res, 403, 'QUELT.0403', `No access to project ${project}`);
    }
    if (isSubmit) return submit(req, res, body);
    return status(res, decodeURIComponent(parts[4]));
  }

  const server = https.createServer({ key: pki.key, cert: pki.cert, keepAliveTimeout: 65000 }, (req, res) => {
    handle(req, res).catch((err) => {
      log(`${req.method} ${req.url} failed: ${err.stack ?? err.message}`);
      if (!res.headersSent) sendError(res, 500, 'QUELT.0500', 'Internal error');
      else res.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const endpointHost = host.includes(':') ? `[${host}]` : host;

  return {
    endpoint: `https://${endpointHost}:${server.address().port}`,
    projectId,
    catalog: CATALOG,
    database: DATABASE,
    queue: queues[0],
    bucket,
    metricsStart: seeded.metricsStart,
    metricsEnd: seeded.metricsEnd,
    jobs,
    async stop() {
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
      await Promise.allSettled([...jobs.values()].map((j) => j.done));
      db.closeSync?.();
    },
  };
}
