// A small signed client for the emulator's SQL service and storage, for its own tests and for
// scripts that want to look at what the emulator holds. It signs as the plug-in does.
import { createHash } from 'node:crypto';
import https from 'node:https';

import { canonicalResource, signature as s3Signature, stringToSign as s3StringToSign } from './s3v2.mjs';
import { ALGORITHM, canonicalRequest, sign, stringToSign } from './sdk-signature.mjs';

export function sdkDate(ms) {
  return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+/, '');
}

function exchange(endpoint, ca, { method, path, headers, body }) {
  const url = new URL(endpoint);
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: url.hostname, port: url.port, method, path, headers, ca, servername: 'localhost' },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// Sends one signed request to the SQL service. Answers { status, headers, json, text }.
export async function sqlRequest({ endpoint, ca, accessKey, secretKey, projectId }, method, path, bodyObject, tweak = {}) {
  const body = bodyObject === undefined ? Buffer.alloc(0) : Buffer.from(`${JSON.stringify(bodyObject)}\n`);
  const date = tweak.date ?? sdkDate(Date.now());
  const headers = {
    'User-Agent': 'emulator-test/3.0',
    'X-Project-Id': tweak.headerProject ?? projectId,
    'X-Sdk-Date': date,
  };
  const signedHeaders = Object.keys(headers).map((h) => h.toLowerCase()).sort();
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), [v]]));
  const canonical = canonicalRequest({
    method, rawPath: path, rawQuery: '', headers: lower, signedHeaders,
    contentHash: createHash('sha256').update(body).digest('hex'),
  });
  const sig = sign(tweak.secretKey ?? secretKey, stringToSign(date, canonical));
  headers.Authorization = `${ALGORITHM} Access=${accessKey}, SignedHeaders=${signedHeaders.join(';')}, Signature=${sig}`;
  headers['Content-Type'] = 'application/json';
  const res = await exchange(endpoint, ca, { method, path: tweak.sendPath ?? path, headers, body: tweak.sendBody ?? body });
  const text = res.body.toString('utf8');
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, json, text };
}

// GET of one object or listing from the storage, signed with version 2. Answers { status, body }.
export async function storageGet({ endpoint, ca, accessKey, secretKey }, path) {
  const headers = { Date: new Date().toUTCString() };
  const q = path.indexOf('?');
  const text = s3StringToSign('GET', headers, canonicalResource({
    rawPath: q < 0 ? path : path.slice(0, q), rawQuery: q < 0 ? '' : path.slice(q + 1),
  }));
  headers.Authorization = `AWS ${accessKey}:${s3Signature(secretKey, text)}`;
  return exchange(endpoint, ca, { method: 'GET', path, headers });
}
