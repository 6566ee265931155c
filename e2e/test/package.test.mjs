// The packages as a Grafana server receives them: the zips that `make package` writes, unpacked
// into an empty folder exactly as the README's install steps do. Their layout and modes, plugin.json
// against the rules of Grafana's schema, and an executable that needs nothing of the host: the
// amd64 one runs in a root that holds no C library at all (only the plug-in folder, /proc, /tmp,
// /etc/hosts and a CA bundle), where it prints its version, completes the host's handshake as the
// very process the host started, answers a health check and queries over verified TLS whatever the
// host's bundle layout or LD_LIBRARY_PATH, and ends with its host; the arm64 one runs under qemu.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, runDirect } from '../host-driver/driver.mjs';
import { checkPluginJson, semverRangeValid } from '../package/plugin-json.mjs';

const pluginId = 'quelt-datasource';
const version = JSON.parse(readFileSync(new URL('../../frontend/package.json', import.meta.url), 'utf8')).version;
const packages = [
  { arch: 'amd64', zip: process.env.QUELT_PACKAGE_ZIP, machine: 'Advanced Micro Devices X86-64', loader: 'ld-linux-x86-64.so.2' },
  { arch: 'arm64', zip: process.env.QUELT_PACKAGE_ZIP_ARM64, machine: 'AArch64', loader: 'ld-linux-aarch64.so.1' },
];
const qemu = '/usr/bin/qemu-aarch64-static';

// The command line that runs a program of the root: in a mount namespace of its own, with /proc
// mounted in the root as on every real system, then chroot. The mount ends with the namespace.
// unshare, sh and chroot each exec the next, so the process spawned is the one that serves.
function inRoot(root, program, args = []) {
  const script = 'mount -t proc proc "$0/proc" && exec /usr/sbin/chroot "$0" "$@"';
  return { binary: '/usr/bin/unshare', args: ['--mount', '/bin/sh', '-c', script, root, program, ...args] };
}

// The same for an aarch64 program: a private binfmt_misc (one per user namespace) sends aarch64
// executables to qemu, so the launcher's exec of the bundled loader runs under qemu as well.
function underQemu(program, args = []) {
  const magic = '\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00';
  const mask = '\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff';
  const script = 'mount -t binfmt_misc none /proc/sys/fs/binfmt_misc && ' +
    `printf '%s' ':quelt-aarch64:M::${magic}:${mask}:${qemu}:F' > /proc/sys/fs/binfmt_misc/register && exec "$@"`;
  return { binary: '/usr/bin/unshare', args: ['--user', '--map-root-user', '--mount', '/bin/sh', '-c', script, 'sh', program, ...args] };
}

function readelf(flags, file) {
  return execFileSync('readelf', [...flags, file], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
}
const neededOf = (file) => [...readelf(['-d'], file).matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]);

function unpack(zip) {
  const work = mkdtempSync(join(tmpdir(), 'quelt-package-'));
  const plugins = join(work, 'plugins');
  mkdirSync(plugins);
  execFileSync('unzip', ['-q', zip, '-d', plugins]);
  return { work, plugins, folder: join(plugins, pluginId) };
}

for (const { arch, zip, machine, loader } of packages) {
  describe(`the linux_${arch} package`, () => {
    const executable = `${pluginId}_linux_${arch}`;
    let unpacked;
    before(() => {
      assert.ok(zip && existsSync(zip), `run make package first: no package at ${zip}`);
      unpacked = unpack(zip);
    });
    after(() => { if (unpacked) rmSync(unpacked.work, { recursive: true, force: true }); });

    test('the zip is named after the version and holds one folder named after the id', () => {
      const { plugins, folder } = unpacked;
      assert.equal(basename(zip), `${pluginId}-${version}.linux_${arch}.zip`);
      assert.deepEqual(readdirSync(plugins), [pluginId]);
      for (const file of ['module.js', 'module.js.map', 'plugin.json', 'README.md', 'CHANGELOG.md', 'LICENSE', 'img/logo.svg', executable]) {
        assert.ok(statSync(join(folder, file)).isFile(), `${file} is missing`);
      }
      assert.equal(statSync(join(folder, executable)).mode & 0o777, 0o755);
      assert.match(readFileSync(join(folder, 'module.js'), 'utf8'), /^define\(/);
    });

    // The launcher is static, for this machine, and everything the plug-in loads is in lib/: the
    // loader, the C library and every library named by another, found there before anywhere else.
    test('the executable carries its own C library and needs nothing of the host', () => {
      const { folder } = unpacked;
      const launcher = join(folder, executable);
      assert.match(readelf(['-h'], launcher), new RegExp(`Machine:\\s+${machine}`));
      const segments = readelf(['-l'], launcher);
      assert.doesNotMatch(segments, /INTERP/, 'the launcher names a loader');
      assert.doesNotMatch(segments, /DYNAMIC/, 'the launcher is not static');
      const lib = join(folder, 'lib');
      const files = readdirSync(lib);
      for (const name of [loader, 'libc.so.6', 'libstdc++.so.6', pluginId]) assert.ok(files.includes(name), `lib/${name} is missing`);
      for (const name of files) {
        if (name === loader) continue;
        const file = join(lib, name);
        assert.match(readelf(['-h'], file), new RegExp(`Machine:\\s+${machine}`), name);
        for (const needed of neededOf(file)) assert.ok(files.includes(needed), `${name} needs ${needed}, not in lib/`);
        const dynamic = readelf(['-d'], file);
        assert.doesNotMatch(dynamic, /RUNPATH/, `${name}: a RUNPATH comes after LD_LIBRARY_PATH`);
        if (neededOf(file).length > 0) assert.match(dynamic, /\(RPATH\).*\[\$ORIGIN\]/, name);
      }
    });
  });
}

describe('plugin.json', () => {
  let unpacked;
  let json;
  before(() => {
    unpacked = unpack(packages[0].zip);
    json = JSON.parse(readFileSync(join(unpacked.folder, 'plugin.json'), 'utf8'));
  });
  after(() => { if (unpacked) rmSync(unpacked.work, { recursive: true, force: true }); });

  test('follows the rules of the schema and names this version', () => {
    assert.deepEqual(checkPluginJson(json, unpacked.folder), []);
    assert.equal(json.id, pluginId);
    assert.equal(json.info.version, version);
    assert.equal(json.executable, pluginId);
    assert.equal(json.category, 'sql');
    for (const flag of ['backend', 'alerting', 'annotations', 'metrics', 'logs']) assert.equal(json[flag], true, flag);
  });

  test('the check catches what the schema forbids', () => {
    const cases = [
      [(j) => { delete j.dependencies; }, 'missing dependencies'],
      [(j) => { j.id = 'Quelt_datasource'; }, 'does not match'],
      [(j) => { j.type = 'source'; }, 'type'],
      [(j) => { j.category = 'databases'; }, 'category'],
      [(j) => { j.extra = 1; }, 'unknown member extra'],
      [(j) => { j.info.version = '0.1'; }, 'semantic version'],
      [(j) => { j.info.updated = '%TODAY%'; }, 'not a date'],
      [(j) => { j.info.logos.small = 'img/missing.svg'; }, 'logos.small'],
      [(j) => { delete j.info.keywords; }, 'missing info.keywords'],
      [(j) => { j.dependencies.grafanaDependency = 'eleven'; }, 'grafanaDependency'],
      [(j) => { j.backend = false; }, 'alerting needs backend'],
    ];
    for (const [spoil, expected] of cases) {
      const spoilt = structuredClone(json);
      spoil(spoilt);
      const problems = checkPluginJson(spoilt, unpacked.folder);
      assert.ok(problems.some((p) => p.includes(expected)), `${expected}: ${problems.join('; ')}`);
    }
    assert.ok(semverRangeValid('>=11.6.0 <13.0.0 || ^13.1.0'));
  });
});

// A root with no C library, no /lib*, no /usr: the plug-in folder, /proc, /tmp, /etc/hosts and the
// emulator's CA, in one of the places a distribution keeps its bundle.
function makeBareRoot(root, folder) {
  for (const dir of ['proc', 'etc']) mkdirSync(join(root, dir), { recursive: true });
  mkdirSync(join(root, 'tmp'), { mode: 0o1777 });
  execFileSync('chmod', ['1777', join(root, 'tmp')]);
  writeFileSync(join(root, 'etc/hosts'), '127.0.0.1 localhost\n::1 localhost\n');
  cpSync(folder, join(root, pluginId), { recursive: true });
}
function placeCa(root, ca, path) {
  rmSync(join(root, 'etc/ssl'), { recursive: true, force: true });
  rmSync(join(root, 'etc/pki'), { recursive: true, force: true });
  rmSync(join(root, 'var'), { recursive: true, force: true });
  if (!path) return;
  mkdirSync(dirname(join(root, path)), { recursive: true });
  copyFileSync(ca, join(root, path));
}

// The processes in /proc/PID/task/*/children, i.e. a process's children.
function childrenOf(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((task) => readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean)).map(Number);
}
// Whether PID is gone (or a zombie left for its new parent to reap).
function ended(pid) {
  try { return readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '')[0] === 'Z'; } catch { return true; }
}
// The inodes of the Unix sockets listening at `path`.
function listeningSocketInodes(path) {
  return readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1).map((line) => line.trim().split(/\s+/))
    .filter((f) => f[7] === path && f[5] === '01').map((f) => f[6]);
}

describe('the amd64 executable in a root without a C library', () => {
  let unpacked;
  let root;
  let emulator;
  let ca;
  const rootExecutable = `/${pluginId}/${pluginId}_linux_amd64`;
  const started = [];

  before(async () => {
    unpacked = unpack(packages[0].zip);
    root = join(unpacked.work, 'root');
    makeBareRoot(root, unpacked.folder);
    emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
    ca = emulator.info.env.SSL_CERT_FILE;
  });
  after(async () => {
    for (const plugin of started) await plugin.stop();
    await emulator?.stop();
    if (unpacked) rmSync(unpacked.work, { recursive: true, force: true });
  });

  // The SQL service by name, which the bundled C library resolves from the root's /etc/hosts (the
  // storage stays on its address: a name would put the bucket in the host name).
  const endpoints = () => ({
    QUELT_SQL_ENDPOINT: emulator.info.env.QUELT_SQL_ENDPOINT.replace('127.0.0.1', 'localhost'),
    QUELT_STORAGE_ENDPOINT: emulator.info.env.QUELT_STORAGE_ENDPOINT,
  });
  async function start(env) {
    const plugin = await PluginProcess.start({ ...inRoot(root, rootExecutable), inheritEnv: false, rootDir: root, env: { ...endpoints(), TZ: 'UTC', ...env } });
    started.push(plugin);
    return plugin;
  }
  function settings() {
    const { sk, ...plain } = emulator.info.settings;
    return dataSource({ jsonData: plain, secure: { sk } });
  }

  test('run by hand it prints its version', async () => {
    const { binary, args } = inRoot(root, rootExecutable, ['-version']);
    const result = await runDirect(args, { binary, env: {} });
    assert.equal(result.stderr, '');
    assert.equal(result.code, 0);
    assert.equal(result.stdout.trim(), version);
  });

  test('started as Grafana starts it, the process started serves: handshake, health check, a query over TLS', async () => {
    placeCa(root, ca, '/ca.pem');
    const plugin = await start({ SSL_CERT_FILE: '/ca.pem' });
    assert.match(plugin.handshakeLine, /^1\|2\|unix\|\/tmp\/.+\|grpc$/);
    // The socket the handshake names is held by the very process the host spawned.
    const sockets = listeningSocketInodes(plugin.endpoint.address);
    assert.equal(sockets.length, 1);
    const held = readdirSync(`/proc/${plugin.child.pid}/fd`).map((fd) => { try { return readlinkSync(`/proc/${plugin.child.pid}/fd/${fd}`); } catch { return ''; } });
    assert.ok(held.includes(`socket:[${sockets[0]}]`), 'the spawned process does not hold the listening socket');
    assert.match(readFileSync(`/proc/${plugin.child.pid}/cmdline`, 'utf8'), /\/quelt-datasource\/lib\/quelt-datasource\0/);
    // Under its own name in ps and top, not the loader's.
    assert.equal(readFileSync(`/proc/${plugin.child.pid}/comm`, 'utf8'), 'quelt-datasourc\n');

    const ds = settings();
    const health = await plugin.checkHealth(ds);
    assert.deepEqual([health.status, health.message], ['OK', 'Data source is working']);
    assert.match(JSON.parse(health.jsonDetails).jobId, /^[0-9a-f-]{36}$/);
    const { A } = await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: "SELECT 42 AS answer, 'x' AS word", format: 1 } }]);
    assert.equal(A.error, '');
    assert.deepEqual(A.frames[0].fields.map((f) => [f.name, f.values]), [['answer', [42]], ['word', ['x']]]);
  });

  test('the host\'s CA bundle is found in each distribution\'s place, whatever LD_LIBRARY_PATH says', async () => {
    // Libraries that would break the plug-in if the loader took them: not even ELF files.
    mkdirSync(join(root, 'hostile'), { recursive: true });
    for (const name of ['libc.so.6', 'libfmt.so.9', 'libstdc++.so.6', 'libcurl.so.4']) writeFileSync(join(root, 'hostile', name), 'not a library\n');
    const layouts = [
      ['Debian, Ubuntu', '/etc/ssl/certs/ca-certificates.crt'],
      ['Red Hat, Fedora', '/etc/pki/tls/certs/ca-bundle.crt'],
      ['Red Hat, extracted', '/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem'],
      ['SUSE', '/var/lib/ca-certificates/ca-bundle.pem'],
      ['Alpine, BSD', '/etc/ssl/cert.pem'],
      ['none', ''],
    ];
    for (const [name, path] of layouts) {
      placeCa(root, ca, path);
      const plugin = await start({ LD_LIBRARY_PATH: '/hostile' });
      const { A } = await plugin.queryData(settings(), [{ refId: 'A', json: { rawSql: 'SELECT 1 AS one', format: 1 } }]);
      if (path) {
        assert.equal(A.error, '', name);
        assert.deepEqual(A.frames[0].fields[0].values, [1], name);
      } else {
        assert.match(A.error, /no trusted certificate authorities: none of \/etc\/ssl\/certs\/ca-certificates\.crt, \/etc\/pki\/tls\/certs\/ca-bundle\.crt, .*\/etc\/ssl\/cert\.pem exists/, name);
      }
      await plugin.stop();
    }
  });

  test('nothing of the plug-in outlives its host', async () => {
    placeCa(root, ca, '/ca.pem');
    // A stand-in host that starts the plug-in as its child, then is killed outright.
    const { binary, args } = inRoot(root, rootExecutable);
    const host = await PluginProcess.start({ binary: '/bin/sh', args: ['-c', '"$@" & wait', 'host', binary, ...args], inheritEnv: false, rootDir: root, env: { ...endpoints(), SSL_CERT_FILE: '/ca.pem' } });
    started.push(host);
    const [pluginPid] = childrenOf(host.child.pid);
    assert.ok(pluginPid && !ended(pluginPid));
    host.child.kill('SIGKILL');
    await host.exited;
    // The kernel's parent-death signal ends it; give it a bounded while.
    const deadline = Date.now() + 10000;
    while (!ended(pluginPid) && Date.now() < deadline) await new Promise((done) => setTimeout(done, 20));
    assert.ok(ended(pluginPid), `the plug-in ${pluginPid} outlived its host`);
  });
});

describe('the arm64 executable under qemu', () => {
  let unpacked;
  let launcher;
  before(() => {
    unpacked = unpack(packages[1].zip);
    launcher = join(unpacked.folder, `${pluginId}_linux_arm64`);
  });
  after(() => { if (unpacked) rmSync(unpacked.work, { recursive: true, force: true }); });

  test('run by hand it prints its version', async () => {
    const { binary, args } = underQemu(launcher, ['-version']);
    const result = await runDirect(args, { binary, env: { PATH: '/usr/bin:/bin' } });
    assert.equal(result.stderr, '');
    assert.equal(result.code, 0);
    assert.equal(result.stdout.trim(), version);
  });

  test('started as Grafana starts it, it completes the handshake and answers a health check', async () => {
    const plugin = await PluginProcess.start({ ...underQemu(launcher), inheritEnv: false, timeoutMs: 60000, env: { PATH: '/usr/bin:/bin' } });
    try {
      assert.match(plugin.handshakeLine, /^1\|2\|unix\|\/tmp\/.+\|grpc$/);
      const ds = dataSource({ jsonData: { region: 'r' } });
      assert.deepEqual(await plugin.checkHealth(ds), { status: 'ERROR', message: 'projectId param should config in datasource', jsonDetails: '' });
    } finally {
      await plugin.stop();
    }
  });
});
