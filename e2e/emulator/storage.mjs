// Local object storage for tests and the demo: s3rver (plain HTTP on loopback) behind an HTTPS proxy that checks
// every request's S3 signature (version 2) before passing it on.
//
// Command line (every switch optional; other processes spawn this, so keep it stable):
//   node e2e/emulator/storage.mjs [--host 127.0.0.1] [--port 0] [--pki DIR] [--dir DIR]
//       [--access-key AK] [--secret-key SK] [--bucket NAME]... [--max-skew SECONDS] [--verbose]
//   --host, --port   where the checking proxy listens (port 0: a free port)
//   --pki DIR        ca.pem, server.pem, server-key.pem to use (made there with scripts/make-test-pki
//                    when missing); default: a fresh temporary directory
//   --dir DIR        s3rver's data directory; default: a fresh temporary directory
//   --access-key, --secret-key   the one accepted key pair; default: random keys
//   --bucket NAME    a bucket to create at start (repeatable); default: one bucket "quelt-results"
//   --max-skew S     largest accepted distance between the request's Date and the clock, seconds
//                    (default 900, as the standard service)
//   --verbose        one line per refused request on standard error
// When ready it prints exactly one JSON line on standard output:
//   {"endpoint":"https://127.0.0.1:PORT","accessKey":"..","secretKey":"..","caFile":"/..../ca.pem",
//    "dir":"/..../s3rver","buckets":["quelt-results"]}
// The endpoint's host is an IPv4 address, so clients address buckets path-style ("/bucket/key");
// virtual-host requests ("bucket.localhost") are accepted too. SIGTERM or SIGINT stops both
// servers, removes the temporary directories it made and exits with status 0.
//
// Requests without a valid signature get a 403 S3 XML error (AccessDenied, InvalidAccessKeyId,
// SignatureDoesNotMatch, RequestTimeTooSkewed). Only header-signed requests are accepted; query
// string signatures are refused. s3rver runs with mismatched signatures allowed and receives
// requests without their Authorization header, because s3rver 3.7.1 leaves the Date line out of the
// string to sign it computes and so refuses correct signatures; the proxy is the only checker.
// Truncated listings get a NextMarker (the last key of the page), which this service always sends.
// For tests, failObjects(bucket, prefix, { status, count }) makes the first `count` signed GETs of
// each object under the prefix answer `status` (503: a SlowDown S3 error, request id "fault-<n>"
// for the object's nth GET); later GETs succeed.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';
import { hostname as osHostname, tmpdir } from 'node:os';
import { join, posix } from 'node:path';
import { pathToFileURL } from 'node:url';

import { loadPki } from './pki.mjs';
import { canonicalResource, signature, stringToSign } from './s3v2.mjs';

const require = createRequire(import.meta.url);
// s3rver 3.7.1 lists a bucket by stat-ing every entry of every folder it passes, before asking
// whether the folder can hold the prefix at all, so each listing costs a stat per job ever run
// and a thousand jobs cost a million stats on the event loop. The same walk, with the folder test
// taken from the directory entry: installed before s3rver's file store takes its copy.
require('s3rver/lib/utils').walk = function* walk(dir, recurseFilter) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = posix.join(dir, entry.name);
    if (!entry.isDirectory()) {
      yield path;
    } else if (!recurseFilter || recurseFilter(path)) {
      yield* walk(path, recurseFilter);
    }
  }
};
const S3rver = require('s3rver');

export const DEFAULT_BUCKET = 'quelt-results';

function randomKey(length, alphabet) {
  const bytes = randomBytes(length);
  return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('');
}

export function newAccessKey() {
  return randomKey(20, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789');
}

export function newSecretKey() {
  return randomKey(40, 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789');
}

function xmlEscape(text) {
  return String(text).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function sendS3Error(res, status, code, message, extra = {}) {
  const requestId = extra.RequestId ?? randomBytes(8).toString('hex').toUpperCase();
  const fields = { Code: code, Message: message, ...extra, RequestId: requestId, HostId: 'quelt-emulator' };
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n<Error>' +
    Object.entries(fields)
      .map(([k, v]) => `<${k}>${xmlEscape(v)}</${k}>`)
      .join('') +
    '</Error>';
  res.writeHead(status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
    'x-amz-request-id': requestId,
  });
  res.end(body);
}

// Splits the Host header into bucket (virtual-host style) or none (path style).
function vhostBucketOf(hostHeader, baseNames) {
  let host = (hostHeader ?? '').toLowerCase();
  if (host.startsWith('[')) return '';
  const colon = host.lastIndexOf(':');
  if (colon >= 0) host = host.slice(0, colon);
  for (const base of baseNames) {
    if (host.length > base.length + 1 && host.endsWith(`.${base}`)) {
      return host.slice(0, host.length - base.length - 1);
    }
  }
  return '';
}

// Checks a request's version-2 signature. Answers null when it holds, otherwise the error to send.
export function checkSignature(req, { accessKey, secretKey, maxSkewSeconds, now = Date.now(), vhostBucket }) {
  const auth = req.headers.authorization;
  if (!auth) return [403, 'AccessDenied', 'Access Denied'];
  if (!auth.startsWith('AWS ') || auth.indexOf(':') < 0) {
    return [400, 'InvalidArgument', 'Authorization header is invalid -- one and only one \' \' (space) is required'];
  }
  const colon = auth.lastIndexOf(':');
  const givenKey = auth.slice(4, colon);
  const givenSignature = auth.slice(colon + 1);
  if (givenKey !== accessKey) {
    return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.',
      { AWSAccessKeyId: givenKey }];
  }
  const dateText = req.headers['x-amz-date'] ?? req.headers.date;
  const when = dateText ? Date.parse(dateText) : NaN;
  if (Number.isNaN(when)) {
    return [403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header'];
  }
  if (Math.abs(now - when) > maxSkewSeconds * 1000) {
    return [403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.',
      { RequestTime: dateText, ServerTime: new Date(now).toUTCString() }];
  }
  const url = req.url ?? '/';
  const q = url.indexOf('?');
  const resource = canonicalResource({
    vhostBucket,
    rawPath: q < 0 ? url : url.slice(0, q),
    rawQuery: q < 0 ? '' : url.slice(q + 1),
  });
  const text = stringToSign(req.method, req.headersDistinct, resource);
  const expected = Buffer.from(signature(secretKey, text));
  const given = Buffer.from(givenSignature);
  if (expected.length !== given.length || !timingSafeEqual(expected, given)) {
    return [403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
      { AWSAccessKeyId: givenKey, StringToSign: text, SignatureProvided: givenSignature }];
  }
  return null;
}

// s3rver sends NextMarker only for listings with a delimiter; this service sends it with every
// truncated page, and clients page with it.
function addNextMarker(xml) {
  if (!xml.includes('<IsTruncated>true</IsTruncated>') || xml.includes('<NextMarker>')) return xml;
  const end = xml.lastIndexOf('</Key>');
  const start = xml.lastIndexOf('<Key>', end);
  if (start < 0 || end < 0) return xml;
  const marker = `<NextMarker>${xml.slice(start + 5, end)}</NextMarker>`;
  return xml.replace('</IsTruncated>', `</IsTruncated>${marker}`);
}

export async function startStorage(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const accessKey = options.accessKey ?? newAccessKey();
  const secretKey = options.secretKey ?? newSecretKey();
  const buckets = options.buckets?.length ? options.buckets : [DEFAULT_BUCKET];
  const maxSkewSeconds = options.maxSkewSeconds ?? 900;
  const log = options.verbose ? (line) => process.stderr.write(`storage: ${line}\n`) : () => {};

  const pki = loadPki(options.pkiDir);
  let dir = options.dir;
  const madeDir = !dir;
  if (madeDir) dir = mkdtempSync(join(tmpdir(), 'quelt-emulator-s3rver-'));

  // s3rver itself is reached only by the proxy below, in this process, over loopback: plain HTTP,
  // so that a request is encrypted once (by the proxy, which is what clients speak to), not twice.
  const s3rver = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: dir,
    allowMismatchedSignatures: true,
    vhostBuckets: false,
    configureBuckets: buckets.map((name) => ({ name })),
  });
  const inner = await s3rver.run();
  // s3rver would close an idle kept-alive connection after 5 s, racing the agent that reuses it
  // ("socket hang up" on a put or a proxied get); the agent's sockets are closed at stop instead.
  s3rver.httpServer.keepAliveTimeout = 0;
  const innerAgent = new http.Agent({ keepAlive: true, maxSockets: 64 });

  // Sends one request straight to s3rver (path style, unsigned); the proxy and the job service use it.
  function forward(method, path, headers, body) {
    return new Promise((resolve, reject) => {
      const req = http.request(
        { host: '127.0.0.1', port: inner.port, method, path, headers, agent: innerAgent },
        resolve,
      );
      req.on('error', reject);
      if (body === undefined) req.end();
      else if (typeof body.pipe === 'function') body.pipe(req);
      else req.end(body);
    });
  }

  // "bucket/prefix" -> { status, count, seen: key -> GETs so far }
  const faults = new Map();
  function failObjects(bucket, prefix, { status = 503, count }) {
    faults.set(`${bucket}/${prefix}`, { status, count, seen: new Map() });
  }
  // Answers the injected failure for this object GET, or null to pass it on.
  function injectedFault(method, path) {
    if (method !== 'GET' || faults.size === 0) return null;
    const q = path.indexOf('?');
    let object;
    try {
      object = decodeURIComponent((q < 0 ? path : path.slice(0, q)).slice(1));
    } catch {
      return null;
    }
    for (const [where, fault] of faults) {
      if (!object.startsWith(where)) continue;
      const n = fault.seen.get(object) ?? 0;
      fault.seen.set(object, n + 1);
      if (n >= fault.count) return null;
      // The request id names the attempt, so a test can expect the exact error text.
      const extra = { RequestId: `fault-${n + 1}` };
      return fault.status === 503
        ? [503, 'SlowDown', 'Please reduce your request rate.', extra]
        : [fault.status, 'InternalError', 'We encountered an internal error. Please try again.', extra];
    }
    return null;
  }

  const baseNames = ['localhost', osHostname().toLowerCase()];
  // Every request a client sent, signed or not, in order: tests count the reads they caused.
  const requests = [];
  const proxy = https.createServer({ key: pki.key, cert: pki.cert, keepAliveTimeout: 65000 }, async (req, res) => {
    requests.push({ method: req.method, url: req.url });
    try {
      const vhostBucket = vhostBucketOf(req.headers.host, baseNames);
      const refusal = checkSignature(req, { accessKey, secretKey, maxSkewSeconds, vhostBucket });
      if (refusal) {
        log(`${req.method} ${req.url} refused: ${refusal[1]}`);
        req.resume();
        sendS3Error(res, ...refusal);
        return;
      }
      const url = req.url ?? '/';
      const path = vhostBucket ? `/${vhostBucket}${url}` : url;
      const fault = injectedFault(req.method, path);
      if (fault) {
        log(`${req.method} ${req.url} failed on purpose: ${fault[0]}`);
        req.resume();
        sendS3Error(res, ...fault);
        return;
      }
      const headers = { ...req.headers };
      delete headers.authorization;
      delete headers.host;
      const upstream = await forward(req.method, path, headers, req);
      const q = path.indexOf('?');
      const pathOnly = q < 0 ? path : path.slice(0, q);
      const isListing = req.method === 'GET' && /^\/[^/]+\/?$/.test(pathOnly) && upstream.statusCode === 200;
      if (!isListing) {
        res.writeHead(upstream.statusCode, upstream.headers);
        upstream.pipe(res);
        return;
      }
      const chunks = [];
      for await (const chunk of upstream) chunks.push(chunk);
      const body = addNextMarker(Buffer.concat(chunks).toString('utf8'));
      const outHeaders = { ...upstream.headers, 'content-length': Buffer.byteLength(body) };
      delete outHeaders['transfer-encoding'];
      res.writeHead(upstream.statusCode, outHeaders);
      res.end(body);
    } catch (err) {
      log(`${req.method} ${req.url} failed: ${err.message}`);
      if (!res.headersSent) sendS3Error(res, 500, 'InternalError', 'We encountered an internal error. Please try again.');
      else res.destroy();
    }
  });
  await new Promise((resolve, reject) => {
    proxy.once('error', reject);
    proxy.listen(options.port ?? 0, host, resolve);
  });
  const port = proxy.address().port;
  const endpointHost = host.includes(':') ? `[${host}]` : host;

  async function putObject(bucket, key, body, contentType = 'application/octet-stream') {
    const data = typeof body === 'string' ? Buffer.from(body, 'utf8') : body;
    const path = `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
    const res = await forward('PUT', path, { 'Content-Type': contentType, 'Content-Length': data.length }, data);
    const chunks = [];
    for await (const chunk of res) chunks.push(chunk);
    if (res.statusCode !== 200) {
      throw new Error(`storing ${bucket}/${key} failed: ${res.statusCode} ${Buffer.concat(chunks).toString('utf8')}`);
    }
  }

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    await new Promise((resolve) => {
      proxy.close(() => resolve());
      proxy.closeAllConnections();
    });
    innerAgent.destroy();
    s3rver.httpServer?.closeAllConnections?.();
    await s3rver.close().catch(() => {});
    if (madeDir) rmSync(dir, { recursive: true, force: true });
    pki.cleanup();
  }

  return {
    endpoint: `https://${endpointHost}:${port}`,
    accessKey,
    secretKey,
    caFile: pki.caFile,
    pki,
    dir,
    buckets,
    putObject,
    failObjects,
    requests,
    stop,
  };
}

export function parseArgs(argv, switches) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const name = arg.startsWith('--') ? arg.slice(2) : null;
    const kind = name && switches[name];
    if (!kind) throw new Error(`unknown switch ${arg}`);
    if (kind === 'flag') {
      out[name] = true;
      continue;
    }
    if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
    const value = argv[++i];
    if (kind === 'list') (out[name] ??= []).push(value);
    else if (kind === 'number') {
      const n = Number(value);
      if (!Number.isFinite(n) || n < 0) throw new Error(`${arg} needs a number`);
      out[name] = n;
    } else out[name] = value;
  }
  return out;
}

// Stops on SIGTERM and SIGINT, then exits 0.
export function stopOnSignals(stop) {
  let stopping = false;
  const handler = () => {
    if (stopping) return;
    stopping = true;
    stop().then(
      () => process.exit(0),
      (err) => {
        process.stderr.write(`stop failed: ${err.message}\n`);
        process.exit(1);
      },
    );
  };
  process.on('SIGTERM', handler);
  process.on('SIGINT', handler);
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2), {
      host: 'string', port: 'number', pki: 'string', dir: 'string', 'access-key': 'string',
      'secret-key': 'string', bucket: 'list', 'max-skew': 'number', verbose: 'flag',
    });
  } catch (err) {
    process.stderr.write(`storage.mjs: ${err.message}\n`);
    process.exit(2);
  }
  const storage = await startStorage({
    host: args.host, port: args.port, pkiDir: args.pki, dir: args.dir, accessKey: args['access-key'],
    secretKey: args['secret-key'], buckets: args.bucket, maxSkewSeconds: args['max-skew'], verbose: args.verbose,
  });
  stopOnSignals(storage.stop);
  process.stdout.write(JSON.stringify({
    endpoint: storage.endpoint, accessKey: storage.accessKey, secretKey: storage.secretKey,
    caFile: storage.caFile, dir: storage.dir, buckets: storage.buckets,
  }) + '\n');
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  main().catch((err) => {
    process.stderr.write(`storage.mjs: ${err.stack ?? err.message}\n`);
    process.exit(1);
  });
}
