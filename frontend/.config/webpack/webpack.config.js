// Builds the plug-in's module.js the way Grafana loads it: one AMD module whose Grafana packages
// come from the host page, and the static files of the plug-in folder beside it.
// Follows the webpack config of Grafana's plug-in template, written as CommonJS so that Node 20
// runs it without a TypeScript loader.
const path = require('path');
const CopyWebpackPlugin = require('copy-webpack-plugin');
const ReplaceInFileWebpackPlugin = require('replace-in-file-webpack-plugin');
const TerserPlugin = require('terser-webpack-plugin');
const VirtualModulesPlugin = require('webpack-virtual-modules');

const { externals } = require('./externals');

const ROOT = path.resolve(__dirname, '..', '..');
const SOURCE_DIR = path.join(ROOT, 'src');
const DIST_DIR = path.join(ROOT, 'dist');
// The repository root holds the product's CHANGELOG and LICENSE.
const REPO_ROOT = path.resolve(ROOT, '..');

const readJson = (file) => JSON.parse(require('fs').readFileSync(file, 'utf8'));
const pluginJson = readJson(path.join(SOURCE_DIR, 'plugin.json'));
// package.json holds the one version of the whole product.
const pluginVersion = readJson(path.join(ROOT, 'package.json')).version;
const logoPaths = [...new Set([pluginJson.info?.logos?.small, pluginJson.info?.logos?.large])].filter(Boolean);

// Grafana serves the plug-in under its own URL; webpack must know it to load any asset at run
// time. The AMD "module" meta gives the real address, the fixed path is the fallback.
const publicPath = `public/plugins/${pluginJson.id}/`;
const virtualPublicPath = new VirtualModulesPlugin({
  'node_modules/grafana-public-path.js': `
import amdMetaModule from 'amd-module';

__webpack_public_path__ =
  amdMetaModule && amdMetaModule.uri
    ? amdMetaModule.uri.slice(0, amdMetaModule.uri.lastIndexOf('/') + 1)
    : '${publicPath}';
`,
});

module.exports = (env = {}) => {
  const production = Boolean(env.production);
  return {
    cache: {
      type: 'filesystem',
      buildDependencies: { config: [__filename, require.resolve('./externals'), require.resolve('./semver-lt')] },
    },
    context: SOURCE_DIR,
    devtool: production ? 'source-map' : 'eval-source-map',
    entry: { module: './module.ts' },
    externals,
    mode: production ? 'production' : 'development',
    module: {
      rules: [
        // Must come first, or the source map of module.ts breaks.
        {
          test: /src\/module\.tsx?$/,
          use: [{ loader: 'imports-loader', options: { imports: 'side-effects grafana-public-path' } }],
        },
        {
          exclude: /node_modules/,
          test: /\.[tj]sx?$/,
          use: {
            loader: 'swc-loader',
            options: {
              jsc: {
                baseUrl: SOURCE_DIR,
                target: 'es2015',
                loose: false,
                parser: { syntax: 'typescript', tsx: true, decorators: false, dynamicImport: true },
              },
            },
          },
        },
        {
          test: /\.(png|jpe?g|gif|svg)$/,
          type: 'asset/resource',
          generator: { filename: production ? '[hash][ext]' : '[file]' },
        },
      ],
    },
    optimization: {
      minimize: production,
      minimizer: [
        new TerserPlugin({
          terserOptions: { format: { comments: false }, compress: { drop_console: ['log', 'info'] } },
          extractComments: false,
        }),
      ],
    },
    output: {
      clean: true,
      filename: '[name].js',
      chunkFilename: production ? '[name].js?_cache=[contenthash]' : '[name].js',
      library: { type: 'amd' },
      path: DIST_DIR,
      publicPath,
      uniqueName: pluginJson.id,
      crossOriginLoading: 'anonymous',
    },
    plugins: [
      virtualPublicPath,
      new CopyWebpackPlugin({
        patterns: [
          { from: 'README.md', to: '.' },
          { from: 'plugin.json', to: '.' },
          { from: path.join(REPO_ROOT, 'LICENSE'), to: '.', noErrorOnMissing: true },
          { from: path.join(REPO_ROOT, 'CHANGELOG.md'), to: '.', noErrorOnMissing: true },
          ...logoPaths.map((logoPath) => ({ from: logoPath, to: logoPath })),
        ],
      }),
      new ReplaceInFileWebpackPlugin([
        {
          dir: DIST_DIR,
          test: [/(^|\/)plugin\.json$/, /(^|\/)README\.md$/],
          rules: [
            { search: /%VERSION%/g, replace: pluginVersion },
            { search: /%TODAY%/g, replace: new Date().toISOString().substring(0, 10) },
            { search: /%PLUGIN_ID%/g, replace: pluginJson.id },
          ],
        },
      ]),
    ],
    resolve: {
      extensions: ['.js', '.jsx', '.ts', '.tsx'],
      modules: [SOURCE_DIR, 'node_modules'],
      alias: { semver$: path.join(__dirname, 'semver-lt.js') },
      unsafeCache: true,
    },
  };
};
