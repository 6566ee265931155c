// Drives the plug-in executable the way the Grafana server does: starts it with the plug-in
// runner's environment, reads and checks the handshake line, connects over gRPC to the address
// it names, checks the health service, opens the runner's stdio and broker streams, and sends
// CheckHealth, QueryData, CallResource and CollectMetrics with a data source's settings.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as grpc from '@grpc/grpc-js';
import * as protoLoader from '@grpc/proto-loader';
import { decodeFrame } from './frames.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const protoDir = join(here, '..', '..', 'proto');
export const defaultBinary =
  process.env.QUELT_PLUGIN_BINARY ?? '/work/main/build/pkg/main/quelt-datasource';
export const pluginId = 'quelt-datasource';

let protos;
function loadProtos() {
  if (!protos) {
    const definition = protoLoader.loadSync(['backend.proto', 'health.proto', 'goplugin.proto'], {
      includeDirs: [protoDir],
      keepCase: true,
      longs: String,
      enums: String,
      bytes: Buffer,
      defaults: true,
    });
    protos = grpc.loadPackageDefinition(definition);
  }
  return protos;
}

// The environment the plug-in runner gives a plug-in: the magic cookie and the protocol
// versions it speaks, on top of the caller's environment (or of nothing, with inherit false).
export function hostEnvironment(extra = {}, { inherit = true } = {}) {
  return {
    ...(inherit ? process.env : {}),
    grafana_plugin_type: 'datasource',
    PLUGIN_PROTOCOL_VERSIONS: '2',
    GF_VERSION: '11.0.0',
    GF_EDITION: 'oss',
    GF_PLUGIN_VERSION: '0.1.0',
    ...extra,
  };
}

// "1|2|unix|/path|grpc" -> { network, address, target } or an Error naming what is wrong.
export function parseHandshake(line) {
  const parts = line.trim().split('|');
  if (parts.length < 5) throw new Error(`handshake line has ${parts.length} parts: ${line}`);
  const [core, version, network, address, protocol] = parts;
  if (core !== '1') throw new Error(`core protocol version ${core}, expected 1`);
  if (version !== '2') throw new Error(`plug-in protocol version ${version}, expected 2`);
  if (protocol !== 'grpc') throw new Error(`protocol ${protocol}, expected grpc`);
  if (network === 'unix') return { network, address, target: `unix:${address}` };
  if (network === 'tcp') return { network, address, target: address };
  throw new Error(`unknown network ${network}`);
}

let nextId = 1;

// Settings of one data source as the host sends them. `jsonData` is the plain settings object
// (or raw text), `secure` the decrypted secure settings.
export function dataSource({ jsonData = {}, secure = {}, uid, id, name, lastUpdated = 1 } = {}) {
  const n = id ?? nextId++;
  return {
    id: String(n),
    uid: uid ?? `ds-${n}`,
    name: name ?? `Quelt ${n}`,
    jsonData: Buffer.from(typeof jsonData === 'string' ? jsonData : JSON.stringify(jsonData)),
    decryptedSecureJsonData: secure,
    lastUpdatedMS: String(lastUpdated),
  };
}

function pluginContext(ds) {
  return {
    orgId: '1',
    pluginId,
    pluginVersion: '0.1.0',
    user: { login: 'admin', name: 'Admin', email: 'admin@localhost', role: 'Admin' },
    dataSourceInstanceSettings: ds,
    grafanaConfig: {},
    userAgent: 'Grafana/11.0.0',
  };
}

// One unary call. `metadata` adds headers (a traceparent, say); `onCall` gets the call object as
// soon as it is sent, so a test can cancel it as the host does when a dashboard gives up.
function unary(client, method, request, { deadlineMs, metadata = {}, onCall } = {}) {
  return new Promise((resolve, reject) => {
    const options = deadlineMs ? { deadline: Date.now() + deadlineMs } : {};
    const headers = new grpc.Metadata();
    for (const [key, value] of Object.entries(metadata)) headers.set(key, value);
    const call = client[method](request, headers, options, (error, response) => (error ? reject(error) : resolve(response)));
    onCall?.(call);
  });
}

export class PluginProcess {
  // Starts the executable and completes the handshake. Options: binary, env (extra variables),
  // args, timeoutMs for the handshake; inheritEnv false starts it with the runner's variables
  // alone; rootDir is where the plug-in's / is when it runs under chroot (its socket path is
  // then read below that folder).
  // `clientOptions` are added to the gRPC client's channel options.
  static async start({ binary = defaultBinary, env = {}, args = [], timeoutMs = 10000, inheritEnv = true, rootDir = '', clientOptions = {} } = {}) {
    const child = spawn(binary, args, { env: hostEnvironment(env, { inherit: inheritEnv }), stdio: ['ignore', 'pipe', 'pipe'] });
    const plugin = new PluginProcess(child);
    plugin.rootDir = rootDir;
    plugin.clientOptions = clientOptions;
    await plugin.#handshake(timeoutMs);
    return plugin;
  }

  constructor(child) {
    this.child = child;
    this.stderr = '';
    this.stdout = '';
    this.exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => { this.stderr += chunk; });
  }

  // The plug-in's log lines so far, parsed (lines that are not JSON are kept as { text }).
  logLines() {
    return this.stderr.split('\n').filter(Boolean).map((text) => {
      try { return JSON.parse(text); } catch { return { text }; }
    });
  }

  async #handshake(timeoutMs) {
    const line = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no handshake within ${timeoutMs} ms; stderr: ${this.stderr}`)), timeoutMs);
      this.child.stdout.setEncoding('utf8');
      const onData = (chunk) => {
        this.stdout += chunk;
        const end = this.stdout.indexOf('\n');
        if (end >= 0) {
          clearTimeout(timer);
          this.child.stdout.off('data', onData);
          // Later output is drained and kept, so a chatty plug-in never blocks on a full pipe.
          this.child.stdout.on('data', (more) => { this.stdout += more; });
          resolve(this.stdout.slice(0, end));
        }
      };
      this.child.stdout.on('data', onData);
      this.exited.then(({ code }) => {
        clearTimeout(timer);
        reject(new Error(`plug-in exited with ${code} before the handshake; stderr: ${this.stderr}`));
      });
    });
    this.handshakeLine = line;
    this.endpoint = parseHandshake(line);
    if (this.rootDir && this.endpoint.network === 'unix') {
      this.endpoint.target = `unix:${join(this.rootDir, this.endpoint.address)}`;
    }
    const p = loadProtos();
    const credentials = grpc.credentials.createInsecure();
    const options = { 'grpc.max_receive_message_length': -1, ...this.clientOptions };
    this.health = new p.grpc.health.v1.Health(this.endpoint.target, credentials, options);
    this.data = new p.pluginv2.Data(this.endpoint.target, credentials, options);
    this.diagnostics = new p.pluginv2.Diagnostics(this.endpoint.target, credentials, options);
    this.resource = new p.pluginv2.Resource(this.endpoint.target, credentials, options);
    this.controller = new p.plugin.GRPCController(this.endpoint.target, credentials, options);
    this.stdio = new p.plugin.GRPCStdio(this.endpoint.target, credentials, options);
    this.broker = new p.plugin.GRPCBroker(this.endpoint.target, credentials, options);

    const health = await unary(this.health, 'Check', { service: 'plugin' }, { deadlineMs: timeoutMs });
    if (health.status !== 'SERVING') throw new Error(`health service says ${health.status}`);
    // The runner keeps these two streams open for the plug-in's life.
    this.stdioStream = this.stdio.StreamStdio({});
    this.stdioStream.on('error', () => {});
    this.brokerStream = this.broker.StartStream();
    this.brokerStream.on('error', () => {});
  }

  async checkHealth(ds) {
    const response = await unary(this.diagnostics, 'CheckHealth', { pluginContext: pluginContext(ds), headers: {} });
    return { status: response.status, message: response.message, jsonDetails: response.jsonDetails.toString() };
  }

  // queries: [{ refId, json (object or text), from, to (Date or ms), intervalMs, maxDataPoints }]
  // Returns { refId: { frames (decoded), error, status, errorSource } }. `call` takes unary's
  // metadata and onCall.
  async queryData(ds, queries, call = {}) {
    const request = {
      pluginContext: pluginContext(ds),
      headers: {},
      queries: queries.map((q) => ({
        refId: q.refId ?? 'A',
        maxDataPoints: String(q.maxDataPoints ?? 1000),
        intervalMS: String(q.intervalMs ?? 1000),
        timeRange: { fromEpochMS: String(+(q.from ?? 0)), toEpochMS: String(+(q.to ?? Date.now())) },
        json: Buffer.from(typeof q.json === 'string' ? q.json : JSON.stringify(q.json ?? {})),
        queryType: q.queryType ?? '',
      })),
    };
    const response = await unary(this.data, 'QueryData', request, call);
    const out = {};
    for (const [refId, r] of Object.entries(response.responses)) {
      out[refId] = { frames: r.frames.map((b) => decodeFrame(b)), error: r.error, status: r.status, errorSource: r.errorSource };
    }
    return out;
  }

  // Returns { status, headers, body (text) } of the first (and only) response message.
  async callResource(ds, { path = '', method = 'GET', body = '', headers = {} } = {}) {
    const call = this.resource.CallResource({
      pluginContext: pluginContext(ds),
      path,
      method,
      url: `/api/datasources/uid/${ds.uid}/resources/${path}`,
      headers: Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, { values: [].concat(v) }])),
      body: Buffer.from(body),
    });
    const messages = [];
    call.on('data', (m) => messages.push(m));
    await new Promise((resolve, reject) => { call.on('end', resolve); call.on('error', reject); });
    const first = messages[0];
    return {
      status: first.code,
      headers: Object.fromEntries(Object.entries(first.headers).map(([k, v]) => [k, v.values])),
      body: Buffer.concat(messages.map((m) => m.body)).toString(),
    };
  }

  async collectMetrics() {
    const response = await unary(this.diagnostics, 'CollectMetrics', { pluginContext: { pluginId } });
    return response.metrics.prometheus.toString();
  }

  #closeClients() {
    this.stdioStream?.cancel();
    this.brokerStream?.cancel();
    for (const c of [this.health, this.data, this.diagnostics, this.resource, this.controller, this.stdio, this.broker]) c?.close();
  }

  // Stops the plug-in as the host does: the controller's Shutdown, then a kill if it has not
  // exited within `graceMs`. Returns { code, signal }.
  async stop({ graceMs = 5000 } = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try { await unary(this.controller, 'Shutdown', {}, { deadlineMs: graceMs }); } catch { /* exiting already */ }
    }
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const result = await this.exited;
    clearTimeout(timer);
    this.#closeClients();
    return result;
  }

  kill(signal = 'SIGTERM') { this.child.kill(signal); return this.exited; }
}

// Runs the executable without the host (to see what a person sees) and collects its output.
export async function runDirect(args = [], { binary = defaultBinary, env = process.env } = {}) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  const [code] = await once(child, 'exit');
  return { code, stdout, stderr };
}

// Waits for `check` to hold, asking every 20 ms, for `ms` at most: for what the plug-in does on
// its own time (a log line, a poll of the emulator).
export async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}
