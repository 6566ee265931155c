// The HTTP side of the test's stand-in for the Grafana server, on 127.0.0.1: the page, the host
// bundle and the plug-in folder under the paths Grafana serves them from, and the few API calls
// a data source's pages make. Queries, health checks and resource calls go to the real plug-in
// executable through the host driver, with the settings this server holds for the one data source.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { dataSource, pluginId } from '../host-driver/driver.mjs';
import { queryResponseJson } from './frame-json.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const contentTypes = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.map': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.ttf': 'font/ttf',
};

async function serveFile(res, root, relative) {
  root = resolve(root);
  const path = resolve(root, decodeURIComponent(relative));
  if (path !== root && !path.startsWith(root + sep)) return send(res, 403, { message: 'Forbidden' });
  let body;
  try { body = await readFile(path); } catch { return send(res, 404, { message: `Not found: ${relative}` }); }
  res.writeHead(200, { 'Content-Type': contentTypes[extname(path)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
  res.end(body);
}

function send(res, status, json) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(json));
}

async function readText(req) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  return Buffer.concat(chunks).toString();
}

async function readJson(req) {
  return JSON.parse((await readText(req)) || '{}');
}

// The data source's settings as Grafana's API answers them (DataSourceSettings): secrets never
// leave the server, only which of them are set.
function publicSettings(ds) {
  const { secureJsonData, ...rest } = ds;
  return { ...rest, secureJsonFields: Object.fromEntries(Object.keys(secureJsonData).map((k) => [k, true])) };
}

// pluginDir: the built plug-in folder (module.js, plugin.json, img/); hostDir: the host bundle;
// imgDir: @grafana/ui's icons, which Grafana serves under public/build/img/ (public/img/ before
// Grafana 12; its web fonts are not in any package: the page falls back to the browser's);
// grafanaVersion: that of the Grafana packages in the host bundle, for the page's build info;
// plugin: a started PluginProcess; settings: { uid, name, jsonData, secureJsonData } of the data
// source the page sees at first.
export async function startHostServer({ pluginDir, hostDir, imgDir, grafanaVersion, plugin, settings }) {
  let ds = { id: 1, orgId: 1, type: pluginId, typeName: 'Quelt', access: 'proxy', url: '', isDefault: true, readOnly: false, version: 1, ...settings };
  let updated = Date.now();
  const requests = [];
  const hostSettings = () => dataSource({ id: ds.id, uid: ds.uid, name: ds.name, jsonData: ds.jsonData, secure: ds.secureJsonData, lastUpdated: updated });
  const dsPath = `/api/datasources/uid/${ds.uid}`;

  const api = {
    [`GET ${dsPath}`]: async () => [200, publicSettings(ds)],
    // Grafana's update: new plain settings; a secret is replaced when sent, dropped when sent empty.
    [`PUT ${dsPath}`]: async (body) => {
      const secure = { ...ds.secureJsonData };
      for (const [key, value] of Object.entries(body.secureJsonData ?? {})) {
        if (value === '') delete secure[key];
        else secure[key] = value;
      }
      ds = { ...ds, jsonData: body.jsonData ?? {}, secureJsonData: secure, version: ds.version + 1 };
      updated = Date.now();
      return [200, { datasource: publicSettings(ds), message: 'Datasource updated' }];
    },
    [`GET ${dsPath}/health`]: async () => {
      const health = await plugin.checkHealth(hostSettings());
      const details = health.jsonDetails ? JSON.parse(health.jsonDetails) : undefined;
      return [health.status === 'OK' ? 200 : 400, { status: health.status, message: health.message, details }];
    },
    // Grafana hands each query's whole JSON to the plug-in, with the range of the request: the
    // async flow's meta and queryID among the rest, as the page sent them.
    'POST /api/ds/query': async (body) => {
      for (const q of body.queries) {
        if (q.datasource?.uid !== ds.uid) return [400, { message: `unknown data source ${JSON.stringify(q.datasource)}` }];
      }
      const answers = await plugin.queryData(hostSettings(), body.queries.map((q) => ({
        refId: q.refId, json: q, from: Number(body.from), to: Number(body.to), intervalMs: q.intervalMs, maxDataPoints: q.maxDataPoints,
      })));
      const { status, body: json } = queryResponseJson(answers);
      return [status, json];
    },
  };

  // Grafana hands a resource call to the plug-in as it came (the path below resources/, method,
  // headers, body) and answers with the plug-in's status, headers and body as they are.
  const resourcePrefix = `${dsPath}/resources/`;
  async function callResource(req, res, url) {
    const body = await readText(req);
    const path = url.pathname.slice(resourcePrefix.length);
    let parsed = body || undefined;
    try { parsed = body ? JSON.parse(body) : undefined; } catch { /* not JSON: kept as text */ }
    requests.push({ route: `${req.method} ${url.pathname}`, body: parsed });
    const headers = Object.fromEntries(
      Object.entries(req.headers).filter(([name]) => ['content-type', 'accept'].includes(name)).map(([name, value]) => [name, [value]]),
    );
    const answer = await plugin.callResource(hostSettings(), { path, method: req.method, body, headers });
    res.writeHead(answer.status, Object.fromEntries(Object.entries(answer.headers).map(([name, values]) => [name, values.join(', ')])));
    res.end(answer.body);
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const route = `${req.method} ${url.pathname}`;
    try {
      if (url.pathname.startsWith(resourcePrefix)) return await callResource(req, res, url);
      if (api[route]) {
        const body = req.method === 'GET' ? undefined : await readJson(req);
        // Grafana's query cache is skipped on this header; there is no cache here, but the test
        // checks that a status follow-up asks for that.
        const cacheSkip = req.headers['x-cache-skip'];
        requests.push(cacheSkip === undefined ? { route, body } : { route, body, cacheSkip });
        const [status, json] = await api[route](body);
        return send(res, status, json);
      }
      if (url.pathname === '/') {
        const html = (await readFile(join(here, 'page.html'), 'utf8')).replace('%GRAFANA_VERSION%', grafanaVersion);
        res.writeHead(200, { 'Content-Type': contentTypes['.html'], 'Cache-Control': 'no-store' });
        return res.end(html);
      }
      const pluginPrefix = `/public/plugins/${pluginId}/`;
      if (url.pathname.startsWith(pluginPrefix)) return await serveFile(res, pluginDir, url.pathname.slice(pluginPrefix.length));
      if (url.pathname.startsWith('/public/build/host/')) return await serveFile(res, hostDir, url.pathname.slice('/public/build/host/'.length));
      // Grafana 12 serves the icons under public/build/img/, Grafana 11 under public/img/.
      const img = ['/public/build/img/', '/public/img/'].find((prefix) => url.pathname.startsWith(prefix));
      if (img) return await serveFile(res, imgDir, url.pathname.slice(img.length));
      return send(res, 404, { message: `Not found: ${route}` });
    } catch (error) {
      return send(res, 500, { message: String(error?.message ?? error) });
    }
  });
  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    settings: () => ds,
    stop: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
  };
}
