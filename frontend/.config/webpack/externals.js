// Packages that Grafana's page supplies to every plug-in; bundling our own copy would give a
// second React or a second @grafana/ui whose state Grafana cannot see. The list is the one of
// Grafana's plug-in template.
const externals = [
  // The AMD "module" meta, for the public path computed at load time.
  { 'amd-module': 'module' },
  'lodash',
  'jquery',
  'moment',
  'slate',
  'emotion',
  '@emotion/react',
  '@emotion/css',
  'prismjs',
  'slate-plain-serializer',
  '@grafana/slate-react',
  'react',
  'react/jsx-runtime',
  'react/jsx-dev-runtime',
  'react-dom',
  'react-redux',
  'redux',
  'rxjs',
  'i18next',
  'react-router',
  'd3',
  'angular',
  /^@grafana\/ui/i,
  /^@grafana\/runtime/i,
  /^@grafana\/data/i,

  // Legacy SDK imports named "grafana/..." resolve to the host's module without the prefix.
  ({ request }, callback) => {
    const prefix = 'grafana/';
    if (request && request.indexOf(prefix) === 0) {
      return callback(undefined, request.slice(prefix.length));
    }
    callback();
  },
];

module.exports = { externals };
