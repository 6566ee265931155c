// The services Grafana's app gives @grafana/runtime before any plug-in runs, kept to what a data
// source plug-in calls: a fetch-based backend service, a template service that replaces
// dashboard variables, a data source service that knows the one data source under test, and an
// echo service that drops analytics events. No Grafana server exists on this machine: the test's
// own HTTP server answers the few API calls and hands queries to the real plug-in executable.
import { FakeEchoSrv, setBackendSrv, setDataSourceSrv, setEchoSrv, setTemplateSrv } from '@grafana/runtime';
import { defer } from 'rxjs';

// One call as Grafana's backend service answers it: { data, status, ok, ... } on success, and
// on an HTTP error a rejection carrying the same fields (the FetchError shape the runtime reads).
async function send(options) {
  const { url, method = 'GET', data, params, headers = {} } = options;
  const query = params && Object.keys(params).length ? `?${new URLSearchParams(params)}` : '';
  const body = data === undefined ? undefined : JSON.stringify(data);
  const response = await fetch(url + query, {
    method,
    headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
    body,
  });
  const text = await response.text();
  let parsed = text;
  try { parsed = text ? JSON.parse(text) : undefined; } catch { /* not JSON: keep the text */ }
  const result = {
    data: parsed, status: response.status, statusText: response.statusText, ok: response.ok,
    headers: response.headers, url: response.url, type: response.type, redirected: response.redirected, config: options,
  };
  if (!response.ok) throw { ...result, message: parsed?.message ?? response.statusText };
  return result;
}

const backendSrv = {
  fetch: (options) => defer(() => send(options)),
  datasourceRequest: (options) => send(options),
  request: async (options) => (await send(options)).data,
  get: async (url, params) => (await send({ url, params })).data,
  post: async (url, data) => (await send({ url, method: 'POST', data })).data,
  put: async (url, data) => (await send({ url, method: 'PUT', data })).data,
  delete: async (url) => (await send({ url, method: 'DELETE' })).data,
  patch: async (url, data) => (await send({ url, method: 'PATCH', data })).data,
  resolveCancelerIfExists() {},
};

// Dashboard variables: name -> value (an array for a multi-value variable).
export const variables = new Map();

// Grafana's syntaxes $name, ${name}, ${name:format} and [[name]]; names it does not know (the
// $__ macros among them) stay as they are, for the back end to expand.
const variablePattern = /\$(\w+)|\$\{(\w+)(?::(\w+))?\}|\[\[(\w+)\]\]/g;

function formatValue(value, format, variable) {
  if (typeof format === 'function') return format(value, variable);
  if (!Array.isArray(value)) return String(value);
  if (format === 'csv') return value.join(',');
  return value.length > 1 ? `{${value.join(',')}}` : String(value[0] ?? '');  // Grafana's glob default
}

const templateSrv = {
  getVariables: () => [...variables].map(([name, value]) => ({
    name, type: 'custom', multi: Array.isArray(value), current: { text: value, value },
  })),
  replace(target = '', scopedVars = {}, format) {
    return target.replace(variablePattern, (match, plain, braced, bracedFormat, bracketed) => {
      const name = plain ?? braced ?? bracketed;
      const value = scopedVars[name] ? scopedVars[name].value : variables.get(name);
      if (value === undefined) return match;
      return formatValue(value, bracedFormat ?? format, { name, multi: Array.isArray(value) });
    });
  },
  containsTemplate: (target = '') => [...target.matchAll(variablePattern)].some((m) => variables.has(m[1] ?? m[2] ?? m[4])),
  updateTimeRange() {},
};

// settings: a function answering the data source's current DataSourceInstanceSettings;
// create: makes the plug-in's data source object from them.
export function installServices({ settings, create }) {
  setBackendSrv(backendSrv);
  setTemplateSrv(templateSrv);
  setEchoSrv(new FakeEchoSrv());
  const matches = (ref) => {
    const s = settings();
    if (!ref) return true;
    if (typeof ref === 'string') return ref === s.uid || ref === s.name;
    return ref.uid === s.uid;
  };
  setDataSourceSrv({
    getInstanceSettings: (ref) => (matches(ref) ? settings() : undefined),
    get: async (ref) => {
      if (!matches(ref)) throw new Error(`Data source ${JSON.stringify(ref)} was not found`);
      return create(settings());
    },
    getList: () => [settings()],
    reload: async () => {},
    registerRuntimeDataSource() {},
  });
}
