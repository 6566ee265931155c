// The browser side of the test's stand-in for Grafana's app: SystemJS with its AMD extra and the
// shared packages registered as Grafana's plug-in loader registers them, the runtime services a
// plug-in calls, and the two pages a data source appears on (its settings page and a query
// editor), driven by the test through window.quelt.
import 'systemjs/dist/system.js';
import 'systemjs/dist/extras/amd.js';
import 'systemjs/dist/extras/named-register.js';
import { dateTime } from '@grafana/data';
import { config } from '@grafana/runtime';
import { GlobalStyles, ThemeContext } from '@grafana/ui';
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import { installServices, variables } from './services.js';
import { sharedDependencies } from './shared.js';

// @grafana/ui's code editor imports monaco-editor itself; Grafana's app gives monaco its editor
// worker, built beside the bundle.
self.MonacoEnvironment = {
  getWorker: () => new Worker(new URL('monaco-editor/esm/vs/editor/editor.worker.js', import.meta.url)),
};

// As Grafana's loader does: every shared package under a "package:" URL, and an import map from
// the bare names a module asks for to those URLs.
const imports = {};
for (const [name, module] of Object.entries(sharedDependencies)) {
  System.set(`package:${name}`, module);
  imports[name] = `package:${name}`;
}
System.addImportMap({ imports });

// Grafana's loader hooks: a module is fetched and evaluated (its default loading strategy), and
// a module with only a default export is handed over as that export.
const systemPrototype = System.constructor.prototype;
systemPrototype.shouldFetch = () => true;
const originalImport = systemPrototype.import;
systemPrototype.import = function (...args) {
  return originalImport.apply(this, args).then((module) => (module?.__useDefault ? module.default : module));
};

const pluginId = 'quelt-datasource';
const pluginPath = `public/plugins/${pluginId}`;
const root = createRoot(document.getElementById('root'));
// results: what each run of the query editor's query answered last, with the states of all its
// answers; answers: the states of the answers so far of the run in progress.
const state = { plugin: null, meta: null, settings: null, emitted: [], drawConfig: null, results: [], answers: [], runs: 0, range: null };

// The data source as Grafana describes it to the front end (DataSourceInstanceSettings), from
// the settings the server holds (DataSourceSettings, as its API answers them).
function instanceSettings() {
  const s = state.settings;
  return { id: s.id, uid: s.uid, type: s.type, name: s.name, access: s.access, readOnly: false, jsonData: s.jsonData, meta: state.meta };
}
const createDataSource = (settings) => new state.plugin.DataSourceClass(settings);
installServices({ settings: instanceSettings, create: createDataSource });

function render(element) {
  root.render(h(ThemeContext.Provider, { value: config.theme2 }, h(GlobalStyles), h('main', { className: 'page' }, element)));
}

async function getJson(url, options) {
  const response = await fetch(url, options);
  if (!response.ok) throw new Error(`${url}: ${response.status} ${await response.text()}`);
  return response.json();
}

// A plain copy of what a query answered, for the test to read.
function describeResponse(response) {
  return {
    error: response.error?.message,
    errors: response.errors?.map((e) => ({ refId: e.refId, message: e.message })),
    frames: (response.data ?? []).map((frame) => ({
      name: frame.name, refId: frame.refId, meta: frame.meta, length: frame.length,
      fields: frame.fields.map((f) => ({ name: f.name, type: f.type, labels: f.labels, values: [...f.values] })),
    })),
  };
}

// Where Grafana draws the panel: the first frame as a plain table, the error, or that it loads.
function Preview({ data }) {
  if (data.error) return h('pre', { className: 'preview' }, data.error.message);
  if (data.state === 'Loading') return h('p', { className: 'preview' }, 'Loading…');
  const frame = data.series[0];
  if (!frame) return null;
  const cell = (field, i) => (field.type === 'time' ? new Date(field.values[i]).toISOString() : String(field.values[i]));
  const header = frame.fields.map((f, i) => h('th', { key: i }, f.labels ? `${f.name} ${JSON.stringify(f.labels)}` : f.name));
  const rows = Array.from({ length: Math.min(frame.length, 10) }, (_, row) =>
    h('tr', { key: row }, frame.fields.map((f, i) => h('td', { key: i }, cell(f, row)))));
  return h('table', { className: 'preview' }, h('thead', null, h('tr', null, header)), h('tbody', null, rows));
}

window.quelt = {
  state,

  // Grafana's importer: SystemJS.import of the module's path under the app's URL, with the
  // plug-in's version as cache key, then plugin.meta from plugin.json.
  async loadPlugin(uid) {
    state.meta = await getJson(`/${pluginPath}/plugin.json`);
    const exports = await System.import(`/${pluginPath}/module.js?_cache=${state.meta.info?.version}`);
    state.plugin = exports.plugin;
    if (!state.plugin) throw new Error(`module.js exports no "plugin" (exports: ${Object.keys(exports).join(', ')})`);
    state.plugin.meta = state.meta;
    state.settings = await getJson(`/api/datasources/uid/${uid}`);
    return { exports: Object.keys(exports), components: Object.keys(state.plugin.components ?? {}), hasDataSourceClass: Boolean(state.plugin.DataSourceClass) };
  },

  // The data source's settings page: the editor is controlled, as on Grafana's page, so every
  // change it emits is recorded and rendered back into it.
  showConfigEditor(options) {
    const { ConfigEditor } = state.plugin.components;
    const draw = (current) => render(h(ConfigEditor, {
      options: current,
      onOptionsChange: (next) => {
        state.emitted.push(JSON.parse(JSON.stringify(next)));
        draw(next);
      },
    }));
    state.emitted = [];
    state.drawConfig = draw;
    draw(options ?? state.settings);
  },

  // "Save & test": store the settings the editor emitted last, show what the server saved (as
  // Grafana's page does: secrets only as set or not), then ask the back end's health.
  async saveAndTest() {
    const current = state.emitted.at(-1) ?? state.settings;
    const saved = await getJson(`/api/datasources/uid/${current.uid}`, {
      method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(current),
    });
    state.settings = saved.datasource;
    state.drawConfig?.(state.settings);
    try {
      return await createDataSource(instanceSettings()).testDatasource();
    } catch (failure) {
      return { status: failure.status, message: failure.message };
    }
  },

  setRange(from, to) {
    state.range = { from: dateTime(from), to: dateTime(to), raw: { from: dateTime(from), to: dateTime(to) } };
  },

  setVariable(name, value) {
    variables.set(name, value);
  },

  // A panel's query editor. A new query starts from the data source's default query, as
  // Grafana adds it; onChange keeps the query, onRunQuery runs it as the panel's query runner
  // does: the queries filterQuery keeps go to datasource.query with the dashboard's range, a run
  // still going is unsubscribed first, and every answer becomes the panel's data (its state, its
  // frames, the request), which the editor gets. The last answer of each run is recorded.
  showQueryEditor(query) {
    const { QueryEditor } = state.plugin.components;
    state.drawConfig = null;
    const datasource = createDataSource(instanceSettings());
    let current = { ...datasource.getDefaultQuery?.('dashboard'), ...query };
    let data;
    let subscription;
    const run = () => {
      subscription?.unsubscribe();
      const targets = [current].filter((q) => datasource.filterQuery?.(q) ?? true);
      state.runs += 1;
      if (targets.length === 0) return;
      const request = {
        requestId: `Q${state.runs}`, app: 'dashboard', timezone: 'utc', startTime: Date.now(),
        range: state.range, interval: '1m', intervalMs: 60000, maxDataPoints: 1000, scopedVars: {}, targets,
      };
      const ran = JSON.parse(JSON.stringify(current));
      const answers = [];
      let last;
      state.answers = answers;
      data = { state: 'Loading', series: [], request, timeRange: state.range };
      draw();
      subscription = datasource.query(request).subscribe({
        next: (response) => {
          last = response;
          answers.push(response.state ?? 'Done');
          const failed = response.error || response.errors?.length;
          data = { state: failed ? 'Error' : response.state ?? 'Done', series: response.data ?? [], error: response.error, request, timeRange: state.range };
          draw();
        },
        error: (e) => state.results.push({ query: ran, error: String(e) }),
        complete: () => state.results.push({ query: ran, states: answers, ...describeResponse(last ?? { data: [] }) }),
      });
    };
    const draw = () => render(h('div', null,
      h(QueryEditor, {
        datasource, query: current, queries: [current], range: state.range, data, app: 'dashboard',
        onChange: (next) => { current = next; draw(); },
        onRunQuery: run,
      }),
      data && h(Preview, { data })));
    state.results = [];
    state.runs = 0;
    draw();
  },
};
