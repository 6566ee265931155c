// Builds the browser half of the test's Grafana stand-in (host/index.js with the shared packages)
// into one bundle, with the front end's webpack and the packages of one line of Grafana: the
// front end's own node_modules, the very versions the plug-in's module.js was built against, or
// frontend/grafana-11's, those of the oldest Grafana that plugin.json accepts. Built again only
// when it is missing or older than that line's lock file, this file or the host sources.
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = resolve(here, '..', '..');
export const frontendDir = join(repoDir, 'frontend');
export const hostSourceDir = join(here, 'host');
// The page loads the bundle from here: Grafana's own scripts live under public/build/.
export const hostPublicPath = '/public/build/host/';

const mtime = (path) => (existsSync(path) ? statSync(path).mtimeMs : 0);

// One set of Grafana's packages: dir holds its package-lock.json and node_modules. version is
// that of its @grafana/runtime (undefined until installed); imgDir holds @grafana/ui's icons,
// which Grafana serves to the page.
function grafanaLine(name, dir) {
  const modulesDir = join(dir, 'node_modules');
  const runtimePackage = join(modulesDir, '@grafana', 'runtime', 'package.json');
  return {
    name, dir, modulesDir, lockFile: join(dir, 'package-lock.json'),
    version: existsSync(runtimePackage) ? JSON.parse(readFileSync(runtimePackage, 'utf8')).version : undefined,
    imgDir: join(modulesDir, '@grafana', 'ui', 'dist', 'public', 'img'),
  };
}

// The newest line first: the one module.js is built against.
export const grafanaLines = [grafanaLine('current', frontendDir), grafanaLine('grafana-11', join(frontendDir, 'grafana-11'))];

function isStale(outDir, line) {
  const built = mtime(join(outDir, 'host.js'));
  if (!built) return true;
  const inputs = [line.lockFile, fileURLToPath(import.meta.url), ...readdirSync(hostSourceDir).map((f) => join(hostSourceDir, f))];
  return inputs.some((path) => mtime(path) > built);
}

// line: one of grafanaLines, the current one by default.
export async function ensureHostBundle(outDir, line = grafanaLines[0]) {
  if (!isStale(outDir, line)) return { outDir, built: false };
  const modules = line.modulesDir;
  if (!existsSync(join(frontendDir, 'node_modules', 'webpack'))) {
    throw new Error(`the front end's packages are not installed: run npm ci in ${frontendDir}`);
  }
  if (!line.version) {
    throw new Error(`the packages of ${line.name} are not installed: run npm ci in ${line.dir}`);
  }
  const webpack = createRequire(join(frontendDir, 'package.json'))('webpack');
  const compiler = webpack({
    mode: 'production',
    target: 'web',
    context: hostSourceDir,
    entry: './index.js',
    devtool: false,
    output: {
      path: outDir, filename: 'host.js', chunkFilename: '[name].[contenthash].js', publicPath: hostPublicPath, clean: true,
      // Written even when unchanged, so that the bundle's time stamp says when it was built.
      compareBeforeEmit: false,
    },
    resolve: {
      // Our sources live outside the front end: its packages first, then ours (systemjs).
      modules: [modules, join(repoDir, 'e2e', 'node_modules'), 'node_modules'],
    },
    module: {
      rules: [
        // Grafana's packages import some dependencies' files without an extension, as Grafana's
        // own build allows.
        { test: /\.m?js$/, resolve: { fullySpecified: false } },
        // Grafana 11's @grafana/ui takes default imports of CommonJS files (react-use/lib/*),
        // which Grafana's build of its sources reads as their exports.default; a strict .mjs
        // would hand over the whole exports object instead.
        { test: /\.mjs$/, include: /node_modules[\\/]@grafana[\\/]/, type: 'javascript/auto' },
      ],
    },
    // monaco-editor imports its style sheets and fonts; webpack loads them itself.
    experiments: { css: true },
    // Minifying megabytes of Grafana packages would cost most of the test's time and tell nothing.
    optimization: { minimize: false },
    performance: { hints: false },
    infrastructureLogging: { level: 'error' },
  });
  const stats = await new Promise((done, fail) => compiler.run((error, result) => (error ? fail(error) : done(result))));
  await new Promise((done) => compiler.close(done));
  if (stats.hasErrors()) {
    const { errors } = stats.toJson({ all: false, errors: true });
    throw new Error(`building the host bundle failed:\n${errors.slice(0, 5).map((e) => e.message).join('\n')}`);
  }
  return { outDir, built: true };
}
