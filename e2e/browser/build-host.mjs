// Builds the browser half of the test's Grafana stand-in (host/index.js with the shared packages)
// into one bundle, with the webpack and the packages of the front end's own node_modules, so the
// page supplies the very versions the plug-in's module.js was built against. Built again only
// when it is missing or older than the front end's lock file, this file or the host sources.
import { existsSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = resolve(here, '..', '..');
export const frontendDir = join(repoDir, 'frontend');
export const hostSourceDir = join(here, 'host');
export const uiImgDir = join(frontendDir, 'node_modules', '@grafana', 'ui', 'dist', 'public', 'img');
// The page loads the bundle from here: Grafana's own scripts live under public/build/.
export const hostPublicPath = '/public/build/host/';

const mtime = (path) => (existsSync(path) ? statSync(path).mtimeMs : 0);

function isStale(outDir) {
  const built = mtime(join(outDir, 'host.js'));
  if (!built) return true;
  const inputs = [join(frontendDir, 'package-lock.json'), fileURLToPath(import.meta.url), ...readdirSync(hostSourceDir).map((f) => join(hostSourceDir, f))];
  return inputs.some((path) => mtime(path) > built);
}

export async function ensureHostBundle(outDir) {
  if (!isStale(outDir)) return { outDir, built: false };
  const modules = join(frontendDir, 'node_modules');
  if (!existsSync(join(modules, 'webpack'))) {
    throw new Error(`the front end's packages are not installed: run npm ci in ${frontendDir}`);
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
    // Grafana's packages import some dependencies' files without an extension, as Grafana's own
    // build allows.
    module: { rules: [{ test: /\.m?js$/, resolve: { fullySpecified: false } }] },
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
