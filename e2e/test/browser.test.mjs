// The plug-in's front end in headless Chromium, loaded as Grafana loads it: the built module.js
// through SystemJS's AMD extra with Grafana's shared packages supplied by the page. The settings
// page and the query editor are filled in by their labels; queries and the health check go from
// the page through a stand-in for Grafana's API to the real executable (host driver) and the
// local cloud emulator, and the frames come back to the page.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';

import { ensureHostBundle, grafanaLines, repoDir } from '../browser/build-host.mjs';
import { queryResponseJson } from '../browser/frame-json.mjs';
import { startHostServer } from '../browser/server.mjs';
import { startEmulator } from '../emulator/main.mjs';
import { HOSTS, metricValues } from '../emulator/seed.mjs';
import { PluginProcess, defaultBinary } from '../host-driver/driver.mjs';

const binary = process.env.QUELT_PLUGIN_BINARY ?? defaultBinary;
const pluginDir = resolve(process.env.QUELT_PLUGIN_DIR ?? join(repoDir, 'dist', 'quelt-datasource'));
const buildDir = resolve(process.env.QUELT_BUILD_DIR ?? join(repoDir, 'build'));
const screenshots = join(buildDir, 'screenshots');
const chromiumPath = process.env.QUELT_CHROMIUM ?? '/usr/bin/chromium';
// No network, no background services, no GPU: the page talks to 127.0.0.1 alone.
const chromiumArgs = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const uid = 'quelt-e2e';
const metricsEnd = Date.parse('2024-03-09T12:00:00Z');

describe("decoded frames as Grafana's data-frame JSON", () => {
  const field = (name, type, values, extra = {}) => ({ name, type, nullable: true, values, ...extra });

  test('each field type becomes its JSON type and value; times keep their nanoseconds apart', () => {
    const frame = {
      name: 'f', refId: 'A', meta: { executedQueryString: 'SELECT 1' },
      fields: [
        field('t', 'time', [1709985000123456789n, null, -1n]),
        field('n', 'int64', [9007199254740991n, null, -5n], { labels: { host: 'a' } }),
        field('x', 'float64', [1.5, null, 0]),
        field('s', 'string', ['a', null, '']),
        field('b', 'bool', [true, null, false]),
        field('j', 'json', ['{"k":[1]}', null, '"YWJj"']),
      ],
    };
    const { status, body } = queryResponseJson({ A: { frames: [frame], error: '', status: 0 } });
    assert.equal(status, 200);
    const [json] = body.results.A.frames;
    assert.deepEqual(json.schema.fields.map((f) => [f.name, f.type, f.typeInfo.frame, f.labels]), [
      ['t', 'time', 'time.Time', undefined], ['n', 'number', 'int64', { host: 'a' }], ['x', 'number', 'float64', undefined],
      ['s', 'string', 'string', undefined], ['b', 'boolean', 'bool', undefined], ['j', 'other', 'json.RawMessage', undefined],
    ]);
    assert.deepEqual(json.data.values, [
      [1709985000123, null, 0], [9007199254740991, null, -5], [1.5, null, 0], ['a', null, ''], [true, null, false], [{ k: [1] }, null, 'YWJj'],
    ]);
    // -1 ns is 1 ms before the epoch plus 999999 ns, as Grafana splits negative times.
    assert.deepEqual(json.data.nanos, [[456789, 0, 999999], null, null, null, null, null]);
    assert.deepEqual(json.schema.meta, { executedQueryString: 'SELECT 1' });
  });

  test('a failed query carries its error in its own result and makes the answer a 400', () => {
    const { status, body } = queryResponseJson({
      A: { frames: [], error: '', status: 0 },
      B: { frames: [], error: 'error querying the database: boom', status: 0, errorSource: 'downstream' },
    });
    assert.equal(status, 400);
    assert.deepEqual(body.results.A, { status: 200, frames: [] });
    assert.deepEqual(body.results.B, { status: 500, frames: [], error: 'error querying the database: boom', errorSource: 'downstream' });
  });
});

// Once for each line of Grafana's packages the page can be built from: the newest, which
// module.js is built against, and the oldest Grafana that plugin.json accepts. The module.js
// under test is the same built file for both.
describe('the front end in a browser, as Grafana loads it', () => {
  let emulator;
  let plugin;
  let browser;

  before(async () => {
    assert.ok(existsSync(join(pluginDir, 'module.js')),
      `no built plug-in in ${pluginDir}: run make package (or point QUELT_PLUGIN_DIR at frontend/dist after npm run build)`);
    assert.ok(existsSync(binary), `build the plug-in first: ${binary}`);
    assert.ok(existsSync(chromiumPath), `no Chromium at ${chromiumPath}: run scripts/install-deps`);

    // Jobs finish at their first status call: the test is about the page, not the polling.
    emulator = await startEmulator({ metricsEnd, launchingPolls: 0, runningPolls: 0 });
    plugin = await PluginProcess.start({ binary, env: { ...emulator.info.env, TZ: 'UTC' } });
    // playwright-core drives the system's Chromium; launch() gives it a fresh throw-away profile.
    browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  });

  after(async () => {
    await browser?.close();
    await plugin?.stop();
    await emulator?.stop();
  });

  for (const line of grafanaLines) {
    describe(`with Grafana ${line.version ?? `(${line.name}, not installed)`}'s packages`, () => lineTests(line));
  }

  function lineTests(line) {
    let server;
    let page;
    const pageErrors = [];
    const current = line === grafanaLines[0];
    const hostDir = join(buildDir, current ? 'browser-host' : `browser-host-${line.name}`);
    const shots = current ? screenshots : join(screenshots, line.name);

    before(async () => {
      mkdirSync(shots, { recursive: true });
      await ensureHostBundle(hostDir, line);
      const { sk, ...jsonData } = emulator.info.settings;
      server = await startHostServer({
        pluginDir, hostDir, imgDir: line.imgDir, grafanaVersion: line.version, plugin,
        settings: { uid, name: 'Quelt', jsonData, secureJsonData: { sk } },
      });
      page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
      page.setDefaultTimeout(20000);
      page.on('pageerror', (error) => pageErrors.push(error.message));
      await page.goto(server.url);
      const loaded = await page.evaluate((id) => window.quelt.loadPlugin(id), uid);
      assert.ok(loaded.components.includes('ConfigEditor') && loaded.components.includes('QueryEditor'), JSON.stringify(loaded));
      assert.ok(loaded.hasDataSourceClass, JSON.stringify(loaded));
    });

    after(async () => {
      await page?.close();
      await server?.stop();
    });

    const emitted = () => page.evaluate(() => window.quelt.state.emitted);

    test('the settings page writes every field by its label, the keys only to the secure settings', async () => {
      // A data source just added in Grafana: nothing set yet.
      await page.evaluate((id) => window.quelt.showConfigEditor({
        id: 1, uid: id, orgId: 1, name: 'Quelt', type: 'quelt-datasource', access: 'proxy', url: '', isDefault: false,
        readOnly: false, version: 1, jsonData: {}, secureJsonFields: {},
      }), uid);
      const s = emulator.info.settings;
      const typed = {
        Region: s.region, 'Project ID': s.projectId, Catalog: s.catalog, Database: s.database, Queue: s.queue,
        'Access key': s.ak, 'Secret key': s.sk,
      };
      assert.equal(await page.getByLabel('Catalog', { exact: true }).getAttribute('placeholder'), 'quelt');
      for (const [label, value] of Object.entries(typed)) await page.getByLabel(label, { exact: true }).fill(value);
      await page.getByLabel('Engine', { exact: true }).click();
      await page.getByText('kavrinEngine', { exact: true }).click();
      // Minutes with a fraction, written as a number: the executable refuses text.
      await page.getByLabel('Reuse results for', { exact: true }).fill('1.5');
      const decimals = page.getByLabel('Decimals as numbers', { exact: true });
      assert.equal(await decimals.isChecked(), false);
      // The switch's input is drawn over by its slider, as a person clicks it.
      await decimals.check({ force: true });
      await page.screenshot({ path: join(shots, 'config-editor.png'), fullPage: true });

      const all = await emitted();
      const last = all.at(-1);
      assert.deepEqual(last.jsonData, {
        region: s.region, projectId: s.projectId, catalog: s.catalog, database: s.database, queue: s.queue, engine: 'kavrinEngine',
        decimalsAsNumbers: true, resultReuseMinutes: 1.5,
      });
      assert.deepEqual(last.secureJsonData, { ak: s.ak, sk: s.sk });
      assert.ok(all.every((options) => !('sk' in options.jsonData) && !('ak' in options.jsonData)), 'no key reaches the plain settings');
    });

    test('Save & test stores the settings and the executable answers that the data source is working', async () => {
      const result = await page.evaluate(() => window.quelt.saveAndTest());
      assert.deepEqual(result, { status: 'success', message: 'Data source is working' });
      const stored = server.settings();
      assert.equal(stored.jsonData.engine, 'kavrinEngine');
      assert.equal(stored.jsonData.resultReuseMinutes, 1.5);
      assert.equal(stored.jsonData.ak, undefined);
      assert.deepEqual(stored.secureJsonData, { ak: emulator.info.settings.ak, sk: emulator.info.settings.sk });
      assert.ok(server.requests.some((r) => r.route === `GET /api/datasources/uid/${uid}/health`));
    });

    test('Save & test with a setting cleared shows the executable\'s message, and passes once it is filled again', async () => {
      await page.evaluate(() => window.quelt.showConfigEditor());
      await page.getByLabel('Queue', { exact: true }).fill('');
      assert.deepEqual(await page.evaluate(() => window.quelt.saveAndTest()),
        { status: 'error', message: 'queueName param should config in datasource' });
      await page.getByLabel('Queue', { exact: true }).fill(emulator.info.settings.queue);
      assert.deepEqual(await page.evaluate(() => window.quelt.saveAndTest()), { status: 'success', message: 'Data source is working' });
      // The keys saved before stay: the page only knows that they are set, and offers to reset them.
      const { ak, sk } = emulator.info.settings;
      assert.deepEqual(server.settings().secureJsonData, { ak, sk });
      await page.getByRole('button', { name: 'Reset' }).first().waitFor();
      for (const label of ['Access key', 'Secret key']) {
        const secret = page.getByLabel(label, { exact: true });
        assert.deepEqual([await secret.inputValue(), await secret.isDisabled()], ['configured', true], label);
      }
    });

    // Types SQL into the code editor (a real monaco editor).
    async function typeQuery(sql) {
      const editor = page.locator('[aria-label="Query text"] .monaco-editor .view-lines');
      await editor.waitFor();
      await editor.click();
      await page.keyboard.type(sql);
      await page.keyboard.press('Escape');  // closes monaco's word suggestions
    }
    const results = () => page.evaluate(() => window.quelt.state.results);
    const waitForResults = (n) => page.waitForFunction((count) => window.quelt.state.results.length >= count, n);
    const minute = (iso) => (Date.parse(iso) - emulator.info.metrics.start) / 60000;

    test('a table query typed into the code editor comes back from the executable', async () => {
      await page.evaluate(() => window.quelt.setRange(Date.parse('2024-03-09T11:00:00Z'), Date.parse('2024-03-09T12:00:00Z')));
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'A' }));
      assert.ok(await page.getByRole('radio', { name: 'Table' }).isChecked(), 'a new query is a table');
      const sql = "SELECT host, cpu, requests FROM metrics WHERE ts = TIMESTAMP '2024-03-09 11:30:00' ORDER BY host";
      await typeQuery(sql);
      await page.getByRole('button', { name: 'Run query' }).click();
      await waitForResults(1);
      await page.screenshot({ path: join(shots, 'query-editor.png'), fullPage: true });

      const [result] = await results();
      assert.equal(result.error, undefined);
      assert.deepEqual({ rawSql: result.query.rawSql, format: result.query.format }, { rawSql: sql, format: 1 });
      const [frame] = result.frames;
      assert.deepEqual(frame.fields.map((f) => [f.name, f.type]), [['host', 'string'], ['cpu', 'number'], ['requests', 'number']]);
      const hosts = [...HOSTS].sort();
      const m = minute('2024-03-09T11:30:00Z');
      assert.deepEqual(frame.fields[0].values, hosts);
      assert.deepEqual(frame.fields[1].values, hosts.map((h) => metricValues(HOSTS.indexOf(h), m).cpu));
      assert.deepEqual(frame.fields[2].values, hosts.map((h) => metricValues(HOSTS.indexOf(h), m).requests));
      // The settings written on the settings page are the ones the job ran with.
      const jobs = [...emulator.service.jobs.values()];
      assert.equal(jobs.at(-1).engine, 'kavrinEngine');
    });

    test('the same query again within the reuse time set on the settings page reads the last job\'s result, with a notice', async () => {
      const jobs = [...emulator.service.jobs.values()];
      const { id } = jobs.filter((j) => j.statement.includes('SELECT host, cpu, requests FROM metrics')).at(-1);
      await page.evaluate((rawSql) => window.quelt.showQueryEditor({ refId: 'A', rawSql, format: 1 }),
        "SELECT host, cpu, requests FROM metrics WHERE ts = TIMESTAMP '2024-03-09 11:30:00' ORDER BY host");
      await page.getByRole('button', { name: 'Run query' }).click();
      await waitForResults(1);
      const [result] = await results();
      assert.equal(result.error, undefined);
      assert.deepEqual(result.frames[0].fields[0].values, [...HOSTS].sort());
      assert.deepEqual(result.frames[0].meta.notices, [{ severity: 'info', text: `result reused from job ${id}` }]);
      assert.equal(emulator.service.jobs.size, jobs.length, 'no new job');
    });

    test('a time series query with $__timeFilter and a multi-value variable comes back wide, one field per host', async () => {
      await page.evaluate(() => window.quelt.setRange(Date.parse('2024-03-09T11:50:00Z'), Date.parse('2024-03-09T11:59:00Z')));
      await page.evaluate(() => window.quelt.setVariable('host', ['web-1', 'web-2']));
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'B' }));
      // Choosing the format runs the query, but an empty query is never sent.
      await page.getByRole('radio', { name: 'Time series', exact: true }).click();
      const sql = 'SELECT ts AS time, host, cpu FROM metrics WHERE $__timeFilter(ts) AND host IN ($host) ORDER BY ts';
      await typeQuery(sql);
      await page.keyboard.press('Control+Enter');
      await waitForResults(1);
      await page.screenshot({ path: join(shots, 'query-editor-time-series.png'), fullPage: true });

      const all = await results();
      assert.equal(all.length, 1);
      const [result] = all;
      assert.equal(result.error, undefined);
      assert.deepEqual({ rawSql: result.query.rawSql, format: result.query.format }, { rawSql: sql, format: 0 });
      const [frame] = result.frames;
      assert.deepEqual(frame.fields.map((f) => [f.name, f.type, f.labels]), [
        ['time', 'time', undefined], ['cpu', 'number', { host: 'web-1' }], ['cpu', 'number', { host: 'web-2' }],
      ]);
      assert.equal(frame.fields[0].values.length, 10);
      assert.equal(frame.fields[0].values[0], Date.parse('2024-03-09T11:50:00Z'));
      assert.equal(frame.fields[2].values[9], metricValues(1, minute('2024-03-09T11:59:00Z')).cpu);
      // The front end quotes the variable's values; the back end expands the macro.
      assert.match(frame.meta.executedQueryString, /ts >= '2024-03-09 11:50:00' AND ts <= '2024-03-09 11:59:00' AND host IN \('web-1','web-2'\)/);
    });

    test('a failing query shows the service message for its own query', async () => {
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'C' }));
      await typeQuery('/* emulator: fail */ SELECT 1');
      await page.getByRole('button', { name: 'Run query' }).click();
      await waitForResults(1);
      const [result] = await results();
      assert.deepEqual(result.errors, [{ refId: 'C', message: 'error querying the database: The emulator failed this job on purpose' }]);
    });

    // A query runs in Grafana's async query flow: the page starts the job, which the executable
    // answers at once with the job's id, then asks for it by that id, with growing pauses, until
    // the frames come. A job that needs a few status calls shows each step.
    const dsQueries = (since) => server.requests.slice(since).filter((r) => r.route === 'POST /api/ds/query')
      .map((r) => ({ ...r.body.queries[0], cacheSkip: r.cacheSkip }));

    test('a long query goes from started through running to its frame in the panel', async () => {
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'F' }));
      const sql = '/* emulator: polls=3 */ SELECT 42 AS answer';
      const since = server.requests.length;
      await typeQuery(sql);
      await page.getByRole('button', { name: 'Run query' }).click();
      await waitForResults(1);
      await page.screenshot({ path: join(shots, 'query-editor-async.png'), fullPage: true });

      const [result] = await results();
      assert.equal(result.error, undefined);
      assert.deepEqual(result.frames.map((f) => f.fields.map((x) => [x.name, x.values])), [[['answer', [42]]]]);
      assert.equal(await page.locator('table.preview td').first().innerText(), '42');

      // The start, then one follow-up for each status call of the job (the third may finish it).
      const [start, ...followUps] = dsQueries(since);
      assert.deepEqual([start.meta, start.rawSql, 'queryID' in start], [{ queryFlow: 'async' }, sql, false]);
      assert.ok(followUps.length >= 3, JSON.stringify(result.states));
      const { queryID } = followUps[0];
      assert.equal(typeof queryID, 'string');
      for (const q of followUps) {
        // A status answer must never come from Grafana's query cache.
        assert.deepEqual([q.meta, q.queryID, q.rawSql, q.cacheSkip], [{ queryFlow: 'async' }, queryID, sql, 'true']);
      }
      const job = [...emulator.service.jobs.values()].filter((j) => j.statement.includes('SELECT 42 AS answer')).at(-1);
      assert.equal(job.polls.length, followUps.length);
      // The panel loaded through every answer but the last, which brought the frame.
      assert.deepEqual(result.states, [...Array(followUps.length).fill('Loading'), 'Done']);
    });

    test('Stop on a long job posts cancel with its id, and the panel stops waiting without an error', async () => {
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'G' }));
      const since = server.requests.length;
      await typeQuery('/* emulator: polls=100000 */ SELECT 1 AS never_waited_for');
      const stop = page.getByRole('button', { name: 'Stop', exact: true });
      assert.equal(await stop.getAttribute('aria-disabled'), 'true');
      await page.getByRole('button', { name: 'Run query' }).click();
      // Started, and answered "running" at least once.
      await page.waitForFunction(() => window.quelt.state.answers.length >= 2);
      assert.equal(await stop.getAttribute('aria-disabled'), 'false');
      await stop.hover();
      const tooltip = page.getByRole('tooltip');
      await tooltip.waitFor();
      assert.match(await tooltip.innerText(), /job itself runs on to its end on the service, and is paid for/);
      await page.screenshot({ path: join(shots, 'query-editor-stop.png'), fullPage: true });

      const cancelPath = `/api/datasources/uid/${uid}/resources/cancel`;
      const cancelRequest = page.waitForRequest((r) => new URL(r.url()).pathname === cancelPath);
      const cancelResponse = page.waitForResponse((r) => new URL(r.url()).pathname === cancelPath);
      await stop.click();
      const [request, response] = await Promise.all([cancelRequest, cancelResponse]);
      await waitForResults(1);

      const { queryID } = dsQueries(since).at(-1);
      assert.equal(typeof queryID, 'string');
      assert.deepEqual([request.method(), JSON.parse(request.postData())], ['POST', { queryId: queryID }]);
      assert.deepEqual([response.status(), await response.json()], [200, {}]);
      const [result] = await results();
      assert.deepEqual([result.states.at(-1), result.error, result.errors, result.frames], ['Done', undefined, undefined, []]);
    });

    // The schema routes run jobs on the emulator through the executable; the page asks for them
    // through Grafana's resource API of the data source.
    test('the editor completes a table name from the service and runs on Ctrl+Enter, not when it loses focus', async () => {
      await page.evaluate(() => window.quelt.setRange(Date.parse('2024-03-09T11:00:00Z'), Date.parse('2024-03-09T12:00:00Z')));
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'D' }));
      const editor = page.locator('[aria-label="Query text"] .monaco-editor .view-lines');
      await editor.click();
      await page.keyboard.type('SELECT host, cpu FROM met');
      await page.locator('.suggest-widget .monaco-list-row', { hasText: 'metrics' }).waitFor();
      await page.screenshot({ path: join(shots, 'query-editor-completion.png'), fullPage: true });
      await page.keyboard.press('Enter');
      await page.keyboard.type(" WHERE ts = TIMESTAMP '2024-03-09 11:30:00' ORDER BY host");
      await page.keyboard.press('Escape');
      assert.ok(server.requests.some((r) => r.route === `POST /api/datasources/uid/${uid}/resources/tables`
        && JSON.stringify(r.body) === JSON.stringify({ database: emulator.info.settings.database })));

      // Leaving the editor for the format choice (already Table) keeps the text and runs nothing.
      await page.getByRole('radio', { name: 'Table', exact: true }).click();
      assert.equal(await page.evaluate(() => window.quelt.state.runs), 0);
      await editor.click();
      await page.keyboard.press('Control+Enter');
      await waitForResults(1);
      assert.equal(await page.evaluate(() => window.quelt.state.runs), 1);
      const [result] = await results();
      assert.equal(result.error, undefined);
      assert.equal(result.query.rawSql, "SELECT host, cpu FROM metrics WHERE ts = TIMESTAMP '2024-03-09 11:30:00' ORDER BY host");
      assert.deepEqual(result.frames[0].fields[0].values, [...HOSTS].sort());
    });

    test('the Table picker lists the service\'s tables and writes the one chosen into the editor', async () => {
      await page.evaluate(() => window.quelt.showQueryEditor({ refId: 'E' }));
      await page.getByRole('combobox', { name: 'Table', exact: true }).click();
      const choice = page.getByText('text_types', { exact: true });
      await choice.waitFor();
      await page.screenshot({ path: join(shots, 'query-editor-table-picker.png'), fullPage: true });
      await choice.click();
      const text = await page.locator('[aria-label="Query text"] .monaco-editor .view-lines').innerText();
      assert.equal(text.replace(/\u00a0/g, ' ').trim(), 'text_types');
      assert.equal(await page.evaluate(() => window.quelt.state.runs), 0);
    });

    test('the page threw nothing', () => {
      assert.deepEqual(pageErrors, []);
    });
  }
});
