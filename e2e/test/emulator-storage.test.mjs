// The emulator's object storage: version-2 signature checks in front of s3rver, over HTTPS with the
// test certificate authority.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { canonicalResource, signature, stringToSign } from '../emulator/s3v2.mjs';
import { startStorage } from '../emulator/storage.mjs';

const emulatorDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'emulator');

describe('version-2 string to sign', () => {
  // Worked examples of the public S3 REST authentication guide.
  const key = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY';
  const cases = [
    ['GET', { Date: 'Tue, 27 Mar 2007 19:36:42 +0000' }, 'johnsmith', '/photos/puppy.jpg', '', 'bWq2s1WEIj+Ydj0vQ697zp+IXMU='],
    ['PUT', { 'Content-Type': 'image/jpeg', 'Content-Length': '94328', Date: 'Tue, 27 Mar 2007 21:15:45 +0000' },
      'johnsmith', '/photos/puppy.jpg', '', 'MyyxeRY7whkBe+bq8fHCL/2kKUg='],
    ['GET', { 'User-Agent': 'Mozilla/5.0', Date: 'Tue, 27 Mar 2007 19:42:41 +0000' }, 'johnsmith', '/',
      'prefix=photos&max-keys=50&marker=puppy', 'htDYFYduRNen8P9ZfE/s9SuKy0U='],
    ['GET', { Date: 'Tue, 27 Mar 2007 19:44:46 +0000' }, 'johnsmith', '/', 'acl', 'c2WLPFtWHVgbEmeEG93a4cG37dM='],
  ];
  for (const [method, headers, bucket, path, query, expected] of cases) {
    test(`${method} ${bucket}${path}?${query}`, () => {
      const text = stringToSign(method, headers, canonicalResource({ vhostBucket: bucket, rawPath: path, rawQuery: query }));
      assert.equal(signature(key, text), expected);
    });
  }

  test('amz headers are folded, sorted and replace the date line', () => {
    const text = stringToSign('PUT', {
      Date: 'ignored', 'X-Amz-Date': 'Tue, 27 Mar 2007 21:06:08 +0000', 'x-amz-meta-b': ['2', ' 1 '], 'X-Amz-Acl': 'public-read',
    }, '/b/k');
    assert.equal(text, 'PUT\n\n\n\nx-amz-acl:public-read\nx-amz-date:Tue, 27 Mar 2007 21:06:08 +0000\nx-amz-meta-b:2,1\n/b/k');
  });

  test('only sub-resources enter the canonical resource, sorted, values decoded', () => {
    assert.equal(canonicalResource({ rawPath: '/b/a%20b', rawQuery: 'versionId=v%201&max-keys=3&acl&prefix=x' }),
      '/b/a%20b?acl&versionId=v 1');
  });
});

function request(endpoint, ca, { method = 'GET', path, headers = {}, body }) {
  const url = new URL(endpoint);
  return new Promise((resolve, reject) => {
    const req = https.request({ host: url.hostname, port: url.port, method, path, headers, ca, servername: 'localhost' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function signed(storage, { method = 'GET', path, body, date = new Date(), secretKey = storage.secretKey, accessKey = storage.accessKey, vhost = '' }) {
  const headers = { Date: date.toUTCString() };
  if (body !== undefined) headers['Content-Type'] = 'text/plain';
  const q = path.indexOf('?');
  const text = stringToSign(method, headers, canonicalResource({
    vhostBucket: vhost, rawPath: q < 0 ? path : path.slice(0, q), rawQuery: q < 0 ? '' : path.slice(q + 1),
  }));
  headers.Authorization = `AWS ${accessKey}:${signature(secretKey, text)}`;
  if (vhost) headers.Host = `${vhost}.localhost:${new URL(storage.endpoint).port}`;
  return request(storage.endpoint, storage.pki.ca, { method, path, headers, body });
}

describe('storage proxy', () => {
  let storage;
  before(async () => {
    storage = await startStorage({ maxSkewSeconds: 60 });
  });
  after(() => storage.stop());

  test('signed upload, download and paged listing with NextMarker', async () => {
    for (const key of ['r/a b.csv', 'r/p-1.csv', 'r/p-2.csv']) {
      const path = `/quelt-results/${key.replace(' ', '%20')}`;
      assert.equal((await signed(storage, { method: 'PUT', path, body: `${key}\n` })).status, 200);
    }
    const got = await signed(storage, { path: '/quelt-results/r/a%20b.csv' });
    assert.equal(got.body, 'r/a b.csv\n');

    const page1 = await signed(storage, { path: '/quelt-results?max-keys=2&prefix=r' });
    assert.equal(page1.status, 200);
    assert.match(page1.body, /<IsTruncated>true<\/IsTruncated><NextMarker>r\/p-1.csv<\/NextMarker>/);
    const page2 = await signed(storage, { path: '/quelt-results?marker=r%2Fp-1.csv&max-keys=2&prefix=r' });
    assert.match(page2.body, /<IsTruncated>false<\/IsTruncated>/);
    assert.doesNotMatch(page2.body, /NextMarker/);
    assert.match(page2.body, /<Key>r\/p-2.csv<\/Key><LastModified>[^<]+<\/LastModified><ETag>[^<]+<\/ETag><Size>10<\/Size>/);
  });

  test('virtual-host requests sign the bucket into the resource', async () => {
    await storage.putObject('quelt-results', 'v/x.csv', '1\n');
    const got = await signed(storage, { path: '/v/x.csv', vhost: 'quelt-results' });
    assert.equal(got.status, 200);
    assert.equal(got.body, '1\n');
    const listing = await signed(storage, { path: '/?max-keys=1000&prefix=v', vhost: 'quelt-results' });
    assert.match(listing.body, /<Key>v\/x.csv<\/Key>/);
  });

  test('bad requests are refused with S3 XML errors', async () => {
    await storage.putObject('quelt-results', 'k.csv', 'secret data\n');
    const path = '/quelt-results/k.csv';
    const cases = [
      ['wrong secret', signed(storage, { path, secretKey: 'x' + storage.secretKey }), 'SignatureDoesNotMatch'],
      ['unknown key', signed(storage, { path, accessKey: 'NOSUCHKEY' }), 'InvalidAccessKeyId'],
      ['no signature', request(storage.endpoint, storage.pki.ca, { path, headers: { Date: new Date().toUTCString() } }), 'AccessDenied'],
      ['old date', signed(storage, { path, date: new Date(Date.now() - 120_000) }), 'RequestTimeTooSkewed'],
      ['bad date', request(storage.endpoint, storage.pki.ca, { path, headers: { Date: 'yesterday', Authorization: `AWS ${storage.accessKey}:abc=` } }), 'AccessDenied'],
    ];
    for (const [name, pending, code] of cases) {
      const res = await pending;
      assert.equal(res.status, 403, name);
      assert.equal(res.headers['content-type'], 'application/xml', name);
      assert.match(res.body, new RegExp(`^<\\?xml[^>]*>\\n<Error><Code>${code}</Code><Message>[^<]+</Message>`), name);
      assert.doesNotMatch(res.body, /secret data/, name);
      assert.ok(!res.body.includes(storage.secretKey), name);
    }
  });

  test('a request signed for another key is refused', async () => {
    // Signed for k.csv, sent for other.csv: the resource is part of the signature.
    const headers = { Date: new Date().toUTCString() };
    const text = stringToSign('GET', headers, '/quelt-results/k.csv');
    headers.Authorization = `AWS ${storage.accessKey}:${signature(storage.secretKey, text)}`;
    const res = await request(storage.endpoint, storage.pki.ca, { path: '/quelt-results/other.csv', headers });
    assert.equal(res.status, 403);
    assert.match(res.body, /<Code>SignatureDoesNotMatch<\/Code>/);
  });
});

test('command line: ready line, then a clean stop on SIGTERM', async () => {
  const child = spawn(process.execPath, [join(emulatorDir, 'storage.mjs'), '--bucket', 'b1', '--bucket', 'b2'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}`)));
  });
  const ready = JSON.parse(line);
  assert.deepEqual(Object.keys(ready), ['endpoint', 'accessKey', 'secretKey', 'caFile', 'dir', 'buckets']);
  assert.match(ready.endpoint, /^https:\/\/127\.0\.0\.1:\d+$/);
  assert.deepEqual(ready.buckets, ['b1', 'b2']);
  assert.ok(existsSync(ready.caFile) && existsSync(ready.dir));
  const res = await request(ready.endpoint, readFileSync(ready.caFile), { path: '/b1', headers: {} });
  assert.equal(res.status, 403);

  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.ok(!existsSync(ready.dir) && !existsSync(ready.caFile));
});
