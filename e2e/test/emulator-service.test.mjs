// The emulator's SQL job service on its own: request signatures, job statuses, result objects in
// storage and the schema in the status detail.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { sdkDate, sqlRequest, storageGet } from '../emulator/client.mjs';
import { startEmulator } from '../emulator/main.mjs';
import { parseDirectives } from '../emulator/quelt-service.mjs';
import { NULL_MARKER, encodeBytes, encodeField } from '../emulator/results.mjs';
import { canonicalRequest, canonicalUri, parseSdkDate, sign, stringToSign } from '../emulator/sdk-signature.mjs';

const emulatorDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'emulator');
const FINAL = new Set(['FINISHED', 'FAILED', 'CANCELLED']);

// Splits result text by the reader's rules: '"' quotes, '\' drops the character after it inside
// quotes (an escaped '"' stands for itself), text after a closing quote starts a new record.
function readRecords(text) {
  const records = [];
  let i = 0;
  while (i < text.length) {
    const record = [];
    for (;;) {
      let field = '';
      if (text[i] === '"') {
        i++;
        let afterEscape = false;
        for (;;) {
          assert.ok(i < text.length, 'unterminated quoted field');
          const c = text[i++];
          if (c !== '"') {
            if (afterEscape) afterEscape = false;
            else {
              field += c;
              afterEscape = c === '\\';
            }
            continue;
          }
          if (field === '' || !field.endsWith('\\')) break;
          field = `${field.slice(0, -1)}"`;
          afterEscape = false;
        }
      } else {
        while (i < text.length && text[i] !== ',' && text[i] !== '\n') field += text[i++];
      }
      record.push(field);
      if (text[i] === ',') i++;
      else {
        assert.equal(text[i], '\n', 'every record ends with LF');
        i++;
        break;
      }
    }
    records.push(record);
  }
  return records;
}

describe('result text encoding', () => {
  test('fields read back exactly', () => {
    const values = ['plain', '', 'a,b', 'say "hi"', '"lead', 'back\\slash', 'x\\"y', 'two\nlines', 'tail\r', ' spaced '];
    const text = `${values.map(encodeField).join(',')}\n${NULL_MARKER},${encodeField('ünï,cödé')}\n`;
    assert.deepEqual(readRecords(text), [values, [NULL_MARKER, 'ünï,cödé']]);
    assert.equal(encodeField('plain "inner" quote'), 'plain "inner" quote');
  });

  test('raw bytes follow the same rule', () => {
    assert.deepEqual(encodeBytes(Buffer.from([0, 0xff, 0x41])), Buffer.from([0, 0xff, 0x41]));
    assert.equal(encodeBytes(Buffer.from('a,"\\')).toString('latin1'), '"a,\\"\\\\"');
  });

  test('directives come from comments only', () => {
    assert.deepEqual(parseDirectives("SELECT '/* emulator: fail */' -- emulator: polls=4 cancel\n/* emulator: rows-per-object=2 */"),
      { polls: 4, cancel: true, 'rows-per-object': 2 });
    assert.deepEqual(parseDirectives("SELECT '-- emulator: reject' AS x"), {});
  });
});

describe('request signature', () => {
  test('canonical request of a status call', () => {
    const headers = { 'user-agent': ['zivirovidid-sdk-cpp/3.0'], 'x-project-id': ['p1'], 'x-sdk-date': ['20240131T235959Z'] };
    const canonical = canonicalRequest({
      method: 'GET', rawPath: '/v1.0/p1/jobs/j1/status', rawQuery: '', headers,
      signedHeaders: ['user-agent', 'x-project-id', 'x-sdk-date'],
      contentHash: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
    });
    assert.equal(canonical, 'GET\n/v1.0/p1/jobs/j1/status/\n\nuser-agent:zivirovidid-sdk-cpp/3.0\nx-project-id:p1\n'
      + 'x-sdk-date:20240131T235959Z\n\nuser-agent;x-project-id;x-sdk-date\n'
      + 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    assert.match(stringToSign('20240131T235959Z', canonical), /^SDK-HMAC-SHA256\n20240131T235959Z\n[0-9a-f]{64}$/);
    assert.match(sign('sk', 'x'), /^[0-9a-f]{64}$/);
  });

  test('canonical URI and date form', () => {
    for (const [path, uri] of [['', '/'], ['/v1.0/p1/jobs/submit-job', '/v1.0/p1/jobs/submit-job/'], ['/a/', '/a/'],
      ['/a%20b/c+d', '/a%20b/c%2Bd'], ['/a b', '/a%20b'], ['/a%2Bb', '/a%2Bb/']]) {
      assert.equal(canonicalUri(path), uri.endsWith('/') ? uri : `${uri}/`, path);
    }
    assert.equal(parseSdkDate('20240131T235959Z'), Date.UTC(2024, 0, 31, 23, 59, 59));
    for (const bad of ['20240230T000000Z', '20240131T240000Z', '2024-01-31T23:59:59Z', '20240131 235959Z', '']) {
      assert.ok(Number.isNaN(parseSdkDate(bad)), bad);
    }
    assert.equal(sdkDate(Date.UTC(2024, 0, 31, 23, 59, 59, 500)), '20240131T235959Z');
  });
});

describe('SQL job service', () => {
  let emulator;
  let client;
  let store;
  before(async () => {
    emulator = await startEmulator({ launchingPolls: 1, runningPolls: 1, metricsEnd: Date.UTC(2024, 2, 9, 12) });
    const { info, pki } = emulator;
    client = {
      endpoint: info.env.QUELT_SQL_ENDPOINT, ca: pki.ca, accessKey: info.settings.ak, secretKey: info.settings.sk,
      projectId: info.settings.projectId,
    };
    store = { endpoint: info.env.QUELT_STORAGE_ENDPOINT, ca: pki.ca, accessKey: info.settings.ak, secretKey: info.settings.sk };
  });
  after(() => emulator.stop());

  const submitPath = () => `/v1.0/${client.projectId}/jobs/submit-job`;
  const statusPath = (id) => `/v1.0/${client.projectId}/jobs/${id}/status`;
  const body = (sql, extra = {}) => ({
    sql, engine_type: 'spark', current_catalog: 'quelt', currentdb: 'demo', queue_name: 'default',
    conf: ['quelt.sql.sqlasync.enabled=true'], ...extra,
  });

  async function submit(sql, extra) {
    const res = await sqlRequest(client, 'POST', submitPath(), body(sql, extra));
    assert.equal(res.status, 200, res.text);
    return res.json;
  }

  // Waits for the statement itself, then polls: the statuses seen follow from the poll counts alone.
  async function run(sql) {
    const submitted = await submit(sql);
    assert.equal(submitted.is_success, true, submitted.message);
    await emulator.service.jobs.get(submitted.job_id).done;
    const seen = [];
    for (let i = 0; i < 10; i++) {
      const res = await sqlRequest(client, 'GET', statusPath(submitted.job_id));
      assert.equal(res.status, 200, res.text);
      seen.push(res.json.status);
      if (FINAL.has(res.json.status)) return { seen, status: res.json };
    }
    assert.fail(`no final status: ${seen}`);
  }

  async function objects(resultPath) {
    const [bucket, ...rest] = resultPath.slice('brumo://'.length).split('/');
    const listing = (await storageGet(store, `/${bucket}?max-keys=1000&prefix=${encodeURIComponent(rest.join('/'))}`)).body.toString();
    const keys = [...listing.matchAll(/<Key>([^<]*)<\/Key>.*?<Size>(\d+)<\/Size>/g)].map((m) => ({ key: m[1], size: Number(m[2]) }));
    const get = async (key) => (await storageGet(store, `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`)).body;
    return { keys, get };
  }

  test('a job goes LAUNCHING, RUNNING, FINISHED and leaves its typed result in storage', async () => {
    const { seen, status } = await run('SELECT * FROM all_types ORDER BY id');
    assert.deepEqual(seen, ['LAUNCHING', 'RUNNING', 'FINISHED']);
    assert.equal(status.is_success, true);
    assert.equal(status.result_count, 4);
    assert.match(status.result_path, /^brumo:\/\/quelt-results\/results\/[0-9a-f-]+$/);

    const schema = JSON.parse(status.detail);
    assert.deepEqual(schema.fields.map((f) => [f.name, f.type]), [
      ['id', 'integer'], ['c_bigint', 'long'], ['c_double', 'double'], ['c_boolean', 'boolean'], ['c_string', 'string'],
      ['c_decimal', 'decimal(10,2)'],
      ['c_map', { type: 'map', keyType: 'string', valueType: 'integer', valueContainsNull: true }],
      ['c_array', { type: 'array', elementType: 'integer', containsNull: true }],
      ['c_tinyint', 'byte'], ['c_smallint', 'short'], ['c_int', 'integer'], ['c_float', 'float'], ['c_char', 'char(8)'],
      ['c_varchar', 'varchar(32)'], ['c_date', 'date'], ['c_timestamp', 'timestamp'], ['c_binary', 'binary'],
      ['c_struct', { type: 'struct', fields: [
        { name: 'a', type: 'integer', nullable: true, metadata: {} }, { name: 'b', type: 'string', nullable: true, metadata: {} }] }],
    ]);

    const { keys, get } = await objects(status.result_path);
    const prefix = status.result_path.slice('brumo://quelt-results/'.length);
    const { queryId } = JSON.parse((await get(`${prefix}/metadata.json`)).toString());
    assert.match(queryId, /^[0-9a-f]{32}$/);
    const data = keys.filter((k) => k.key.includes(queryId));
    assert.deepEqual(keys.filter((k) => !k.key.includes(queryId)).map((k) => [k.key, k.size > 0]),
      [[`${prefix}/_SUCCESS`, false], [`${prefix}/metadata.json`, true]]);
    assert.equal(data.length, 1);
    const text = (await get(data[0].key)).toString('utf8');
    const N = NULL_MARKER;
    assert.deepEqual(readRecords(text), [
      ['1', '1234567890123', '3.25', 'true', 'hello', '12.30', '{"a":1,"b":2}', '[1,2,3]', '7', '300', '70000', '1.5', N, N,
        '2024-03-09', '1709967900120', 'abc', '{"a":1,"b":"x"}'],
      ['2', '-9223372036854775808', '-1e-300', 'false', 'a,b "c" \\ d\nline 2', '-99999999.99', '{"k,1":null}', '[]', '-128',
        '-32768', '2147483647', '-3.4028235e+38', N, N, '1969-12-31', '-1', '\u0000\u007f,"', '{"a":null,"b":"y\\"z"}'],
      ['3', ...Array(17).fill(N)],
      ['4', '0', '0', 'true', '', '0.00', '{}', '[null]', '0', '0', '0', '0', N, N, '2000-02-29', '0', '', '{"a":0,"b":""}'],
    ]);
  });

  test('metrics are seeded per host and minute', async () => {
    const { status } = await run(`SELECT host, count(*) AS n, min(ts) AS first, max(ts) AS last FROM metrics GROUP BY host ORDER BY host`);
    const { keys, get } = await objects(status.result_path);
    const part = keys.find((k) => k.key.includes('/part-'));
    const end = Date.UTC(2024, 2, 9, 12);
    const first = String(end - 3 * 86400000);
    const last = String(end - 60000);
    assert.deepEqual(readRecords((await get(part.key)).toString()), ['cache-1', 'db-1', 'web-1', 'web-2'].map((h) => [h, '4320', first, last]));
  });

  test('large results are split over several objects; an empty result leaves one empty object', async () => {
    const { status } = await run('/* emulator: rows-per-object=4 */ SELECT range AS n FROM range(10)');
    const { keys, get } = await objects(status.result_path);
    const parts = keys.filter((k) => k.key.includes('/part-'));
    assert.deepEqual(parts.map((k) => k.key.slice(k.key.lastIndexOf('/') + 1, k.key.lastIndexOf('/') + 11)),
      ['part-00000', 'part-00001', 'part-00002']);
    const texts = await Promise.all(parts.map((k) => get(k.key)));
    assert.deepEqual(texts.map((t) => t.toString()), ['0\n1\n2\n3\n', '4\n5\n6\n7\n', '8\n9\n']);

    const empty = await run('SELECT * FROM metrics WHERE false');
    assert.equal(empty.status.status, 'FINISHED');
    assert.equal(JSON.parse(empty.status.detail).fields.length, 8);
    const emptyParts = (await objects(empty.status.result_path)).keys.filter((k) => k.key.includes('/part-'));
    assert.deepEqual(emptyParts.map((k) => k.size), [0]);
  });

  test('failing, cancelled and odd jobs', async () => {
    const cases = [
      ['SELECT 1 -- emulator: fail', ['LAUNCHING', 'RUNNING', 'FAILED'], 'The emulator failed this job on purpose'],
      ['/* emulator: cancel */ SELECT 1', ['LAUNCHING', 'RUNNING', 'CANCELLED'], 'The job was cancelled'],
      ['SELECT * FROM no_such_table', ['LAUNCHING', 'RUNNING', 'FAILED'], /^Catalog Error: Table with name no_such_table does not exist/],
      ['/* emulator: polls=1 */ SELECT 1', ['FINISHED'], ''],
      ['/* emulator: polls=5 */ SELECT 1', ['LAUNCHING', 'RUNNING', 'RUNNING', 'RUNNING', 'FINISHED'], ''],
    ];
    for (const [sql, seen, message] of cases) {
      const result = await run(sql);
      assert.deepEqual(result.seen, seen, sql);
      if (typeof message === 'string') assert.equal(result.status.message, message, sql);
      else assert.match(result.status.message, message, sql);
      assert.equal(result.status.result_path === undefined, !result.seen.includes('FINISHED'), sql);
    }
    const noPath = await run('/* emulator: no-result-path */ SELECT 1');
    assert.equal(noPath.status.status, 'FINISHED');
    assert.equal(noPath.status.result_path, undefined);
    assert.equal((await run('/* emulator: bad-detail */ SELECT 1')).status.detail, 'not a schema');
  });

  test('storage-503=N: the first N GETs of each result object answer 503, later ones succeed', async () => {
    const { status } = await run('/* emulator: storage-503=2 rows-per-object=1 */ SELECT range AS n FROM range(2)');
    const [bucket] = status.result_path.slice('brumo://'.length).split('/');
    const { keys } = await objects(status.result_path);
    assert.equal(keys.length, 4, 'listings are not affected');
    for (const { key } of keys) {
      const path = `/${bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
      const answers = [];
      for (let i = 0; i < 4; i++) answers.push(await storageGet(store, path));
      assert.deepEqual(answers.map((a) => a.status), [503, 503, 200, 200], key);
      assert.match(answers[1].body.toString(),
        /<Error><Code>SlowDown<\/Code><Message>Please reduce your request rate.<\/Message><RequestId>fault-2<\/RequestId>/);
      assert.equal(answers[1].headers['x-amz-request-id'], 'fault-2');
    }
    // Another job's objects are served as ever.
    const other = await run('SELECT 1 AS n');
    const { keys: otherKeys, get } = await objects(other.status.result_path);
    assert.equal((await get(otherKeys.find((k) => k.key.includes('/part-')).key)).toString(), '1\n');
  });

  test('rejected and refused submissions', async () => {
    const rejected = [
      [body('/* emulator: reject */ SELECT 1'), 'The emulator rejected this submission on purpose'],
      [body('  '), 'The sql statement is empty'],
      [body('SELECT 1', { queue_name: 'nope' }), 'Queue nope does not exist'],
      [body('SELECT 1', { currentdb: 'nope' }), 'Database nope does not exist in catalog quelt'],
      [body('SELECT 1', { current_catalog: 'nope' }), 'Catalog nope does not exist'],
    ];
    for (const [request, message] of rejected) {
      const res = await sqlRequest(client, 'POST', submitPath(), request);
      assert.equal(res.status, 200);
      assert.deepEqual(res.json, { is_success: false, message });
    }
    const refused = [
      ['POST', submitPath(), body('/* emulator: submit-status=503 */ SELECT 1'), 503, 'QUELT.9999'],
      ['POST', submitPath(), { sql: 1 }, 400, 'QUELT.0400'],
      ['POST', submitPath(), body('SELECT 1', { engine_type: 'other' }), 400, 'QUELT.0400'],
      ['GET', statusPath('no-such-job'), undefined, 404, 'QUELT.0404'],
      ['GET', `/v1.0/other/jobs/x/status`, undefined, 403, 'QUELT.0403'],
      ['DELETE', `/v1.0/${client.projectId}/jobs/x`, undefined, 404, 'QUELT.0404'],
    ];
    for (const [method, path, request, status, code] of refused) {
      const res = await sqlRequest(client, method, path, request);
      assert.equal(res.status, status, `${method} ${path}`);
      assert.equal(res.json.error_code, code);
      assert.equal(typeof res.json.error_msg, 'string');
      assert.match(res.headers['x-request-id'], /^[0-9a-f-]{36}$/);
    }
    const failingPolls = await submit('/* emulator: status-status=500 */ SELECT 1');
    assert.equal((await sqlRequest(client, 'GET', statusPath(failingPolls.job_id))).status, 500);
  });

  test('requests with a bad signature are refused with 401', async () => {
    const path = submitPath();
    const request = body('SELECT 1');
    const cases = [
      ['wrong secret', { secretKey: `${client.secretKey}x` }],
      ['body changed after signing', { sendBody: Buffer.from(`${JSON.stringify(body('DROP TABLE metrics'))}\n`) }],
      ['path changed after signing', { sendPath: `/v1.0/${client.projectId}/jobs/submit-job2` }],
      ['old date', { date: sdkDate(Date.now() - 20 * 60000) }],
      ['malformed date', { date: '2024-01-31T23:59:59Z' }],
    ];
    for (const [name, tweak] of cases) {
      const res = await sqlRequest(client, 'POST', path, request, tweak);
      assert.equal(res.status, 401, name);
      assert.equal(res.json.error_code, 'QUELT.0401', name);
      assert.match(res.json.error_msg, /^Incorrect authentication information: /, name);
      assert.ok(!res.text.includes(client.secretKey), name);
    }
    const unknownKey = await sqlRequest({ ...client, accessKey: 'NOSUCHKEY' }, 'POST', path, request);
    assert.equal(unknownKey.status, 401);
    const jobs = await (await fetch(`${client.endpoint}/emulator/jobs`).catch(() => null));
    assert.equal(jobs, null, 'plain fetch without the test CA must fail the TLS check');
    assert.ok(![...emulator.service.jobs.values()].some((j) => j.statement.includes('DROP TABLE')));
  });

  test('the job report shows what each job was sent', async () => {
    const submitted = await submit('SELECT 42 AS answer', { engine_type: 'kavrinEngine' });
    const job = emulator.service.jobs.get(submitted.job_id);
    assert.equal(job.engine, 'kavrinEngine');
    assert.deepEqual(job.conf, ['quelt.sql.sqlasync.enabled=true']);
    assert.equal(job.request.headers.signedHeaders, 'user-agent;x-project-id;x-sdk-date');
    assert.equal(job.request.body, `${JSON.stringify(body('SELECT 42 AS answer', { engine_type: 'kavrinEngine' }))}\n`);
  });
});

test('main.mjs prints the settings line and stops cleanly on SIGTERM', async () => {
  const child = spawn(process.execPath, [join(emulatorDir, 'main.mjs')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const line = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(text.slice(0, text.indexOf('\n')));
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${stderr}`)));
  });
  const info = JSON.parse(line);
  assert.deepEqual(Object.keys(info.settings), ['region', 'projectId', 'catalog', 'database', 'queue', 'ak', 'sk', 'engine']);
  assert.equal(info.secureSettings.sk, info.settings.sk);
  assert.equal(info.secureSettings.ak, info.settings.ak);
  assert.match(info.env.QUELT_SQL_ENDPOINT, /^https:\/\/127\.0\.0\.1:\d+$/);
  assert.match(info.env.QUELT_STORAGE_ENDPOINT, /^https:\/\/127\.0\.0\.1:\d+$/);
  assert.ok(existsSync(info.env.SSL_CERT_FILE));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.match(stderr, /Quelt cloud emulator ready/);
  assert.ok(!stderr.includes(info.settings.sk), 'the summary leaves the secret key out');
  assert.ok(!existsSync(info.pkiDir));
});
