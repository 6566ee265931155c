// The package as a Grafana server receives it: the zip that `make package` writes, unpacked into
// an empty folder exactly as the README's install steps do. Its layout and modes, its
// plugin.json against the rules of Grafana's schema, and its executable run in a root that holds
// glibc and nothing else (no library of ours, no compiler runtime), where it prints its version,
// completes the host's handshake and answers a query from the local emulator.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startEmulator } from '../emulator/main.mjs';
import { PluginProcess, dataSource, runDirect } from '../host-driver/driver.mjs';
import { checkPluginJson, semverRangeValid } from '../package/plugin-json.mjs';

const zip = process.env.QUELT_PACKAGE_ZIP;
const pluginId = 'quelt-datasource';
const executable = `${pluginId}_linux_amd64`;
// The command line that runs a program of the root: in a mount namespace of its own, with /proc
// mounted in the root as on every real system (the loader resolves $ORIGIN through
// /proc/self/exe), then chroot. The mount ends with the namespace.
function inRoot(root, program, args = []) {
  const script = 'mount -t proc proc "$0/proc" && exec /usr/sbin/chroot "$0" "$@"';
  return { binary: '/usr/bin/unshare', args: ['--mount', '/bin/sh', '-c', script, root, program, ...args] };
}
const version = JSON.parse(readFileSync(new URL('../../frontend/package.json', import.meta.url), 'utf8')).version;

// A root with glibc's own files only (the libc6 package), as on a bare glibc Linux server.
function makeGlibcRoot(root) {
  mkdirSync(join(root, 'usr/lib'), { recursive: true });
  mkdirSync(join(root, 'usr/lib64'), { recursive: true });
  symlinkSync('usr/lib', join(root, 'lib'));
  symlinkSync('usr/lib64', join(root, 'lib64'));
  mkdirSync(join(root, 'tmp'), { mode: 0o1777 });
  mkdirSync(join(root, 'proc'));
  const files = execFileSync('dpkg', ['-L', 'libc6'], { encoding: 'utf8' }).split('\n');
  for (const path of files) {
    if (!/^\/(usr\/)?lib(64)?\//.test(path) || !existsSync(path)) continue;
    const info = lstatSync(path);
    if (info.isDirectory()) continue;
    const target = join(root, realpathSync(dirname(path)), basename(path));
    mkdirSync(dirname(target), { recursive: true });
    if (existsSync(target)) continue;
    if (info.isSymbolicLink()) symlinkSync(readlinkSync(path), target);
    else copyFileSync(path, target);
  }
}

describe('the Grafana package', () => {
  let work;
  let folder;

  before(() => {
    assert.ok(zip && existsSync(zip), `run make package first: no package at ${zip}`);
    work = mkdtempSync(join(tmpdir(), 'quelt-package-'));
    const plugins = join(work, 'plugins');
    mkdirSync(plugins);
    execFileSync('unzip', ['-q', zip, '-d', plugins]);
    folder = join(plugins, pluginId);
  });
  after(() => { if (work) rmSync(work, { recursive: true, force: true }); });

  test('the zip is named after the version and holds one folder named after the id', () => {
    assert.equal(basename(zip), `${pluginId}-${version}.linux_amd64.zip`);
    assert.deepEqual(readdirSync(join(work, 'plugins')), [pluginId]);
    for (const file of ['module.js', 'module.js.map', 'plugin.json', 'README.md', 'CHANGELOG.md', 'LICENSE', 'img/logo.svg', executable]) {
      assert.ok(statSync(join(folder, file)).isFile(), `${file} is missing`);
    }
    assert.equal(statSync(join(folder, executable)).mode & 0o777, 0o755);
    assert.match(readFileSync(join(folder, 'module.js'), 'utf8'), /^define\(/);
  });

  test('plugin.json follows the rules of the schema and names this version', () => {
    const json = JSON.parse(readFileSync(join(folder, 'plugin.json'), 'utf8'));
    assert.deepEqual(checkPluginJson(json, folder), []);
    assert.equal(json.id, pluginId);
    assert.equal(json.info.version, version);
    assert.equal(json.executable, pluginId);
    assert.equal(json.category, 'sql');
    for (const flag of ['backend', 'alerting', 'annotations', 'metrics', 'logs']) assert.equal(json[flag], true, flag);
  });

  test('the plugin.json check catches what the schema forbids', () => {
    const good = JSON.parse(readFileSync(join(folder, 'plugin.json'), 'utf8'));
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
      const json = structuredClone(good);
      spoil(json);
      const problems = checkPluginJson(json, folder);
      assert.ok(problems.some((p) => p.includes(expected)), `${expected}: ${problems.join('; ')}`);
    }
    assert.ok(semverRangeValid('>=11.6.0 <13.0.0 || ^13.1.0'));
  });

  test('nothing in the folder needs a glibc newer than the README promises (2.36)', () => {
    const files = [join(folder, executable), ...readdirSync(join(folder, 'lib')).map((name) => join(folder, 'lib', name))];
    const symbols = execFileSync('objdump', ['-T', ...files], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
    const versions = [...new Set(symbols.match(/GLIBC_2\.\d+/g))].map((v) => Number(v.split('.')[1]));
    assert.equal(Math.max(...versions), 36);
  });

  describe('the executable on a glibc system with nothing else', () => {
    let root;
    let rootExecutable;
    let emulator;
    let plugin;

    before(async () => {
      root = join(work, 'root');
      makeGlibcRoot(root);
      cpSync(folder, join(root, pluginId), { recursive: true });
      rootExecutable = `/${pluginId}/${executable}`;
      emulator = await startEmulator({ metricsEnd: Date.parse('2024-03-09T12:00:00Z') });
      copyFileSync(emulator.info.env.SSL_CERT_FILE, join(root, 'ca.pem'));
    });
    after(async () => {
      await plugin?.stop();
      await emulator?.stop();
    });

    test('run by hand it prints its version', async () => {
      const { binary, args } = inRoot(root, rootExecutable, ['-version']);
      const result = await runDirect(args, { binary, env: {} });
      assert.equal(result.stderr, '');
      assert.equal(result.code, 0);
      assert.equal(result.stdout.trim(), version);
    });

    test('started as Grafana starts it, it completes the handshake and answers a query', async () => {
      const { settings, env } = emulator.info;
      plugin = await PluginProcess.start({
        ...inRoot(root, rootExecutable),
        inheritEnv: false,
        rootDir: root,
        env: { QUELT_SQL_ENDPOINT: env.QUELT_SQL_ENDPOINT, QUELT_STORAGE_ENDPOINT: env.QUELT_STORAGE_ENDPOINT, SSL_CERT_FILE: '/ca.pem', TZ: 'UTC' },
      });
      assert.match(plugin.handshakeLine, /^1\|2\|unix\|\/tmp\/.+\|grpc$/);
      const { sk, ...plain } = settings;
      const ds = dataSource({ jsonData: plain, secure: { sk } });
      assert.deepEqual(await plugin.checkHealth(ds), { status: 'OK', message: 'Data source is working', jsonDetails: '' });
      const { A } = await plugin.queryData(ds, [{ refId: 'A', json: { rawSql: "SELECT 42 AS answer, 'x' AS word", format: 1 } }]);
      assert.equal(A.error, '');
      assert.deepEqual(A.frames[0].fields.map((f) => [f.name, f.values]), [['answer', [42]], ['word', ['x']]]);
    });
  });
});
