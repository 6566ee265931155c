// Loads dist/module.js as Grafana does, through AMD define() with the host's packages supplied
// from outside, and checks that it asks only for externals and exports the plug-in.
const fs = require('fs');
const path = require('path');
const { externals } = require('./webpack/externals');

const file = path.resolve(__dirname, '..', 'dist', 'module.js');
const source = fs.readFileSync(file, 'utf8');
const fail = (message) => {
  console.error(`check-module: ${message}`);
  process.exit(1);
};

if (!source.startsWith('define(')) {
  fail('module.js does not start with define(');
}

const isExternal = (name) =>
  externals.some((entry) =>
    typeof entry === 'string'
      ? entry === name
      : entry instanceof RegExp
        ? entry.test(name)
        : typeof entry === 'object' && Object.values(entry).includes(name)
  );

// Stand-ins for what Grafana's page supplies; only what runs while the module loads matters.
class DataSourcePlugin {
  constructor(DataSourceClass) {
    this.DataSourceClass = DataSourceClass;
    this.components = {};
  }
  setConfigEditor(c) {
    this.components.ConfigEditor = c;
    return this;
  }
  setQueryEditor(c) {
    this.components.QueryEditor = c;
    return this;
  }
  setQueryEditorHelp(c) {
    this.components.QueryEditorHelp = c;
    return this;
  }
}
const stubs = {
  '@grafana/data': { DataSourcePlugin, CoreApp: {} },
  '@grafana/runtime': { DataSourceWithBackend: class {} },
  module: { uri: '/public/plugins/quelt-datasource/module.js' },
};
const anything = new Proxy({}, { get: (_, key) => (key === '__esModule' ? false : () => {}) });

let exported;
const define = (deps, factory) => {
  const unknown = deps.filter((dep) => !isExternal(dep));
  if (unknown.length > 0) {
    fail(`module.js asks for packages that Grafana does not supply: ${unknown.join(', ')}`);
  }
  exported = factory(...deps.map((dep) => stubs[dep] ?? anything));
  console.log(`check-module: define([${deps.join(', ')}])`);
};
define.amd = {};
new Function('define', source)(define);

const plugin = exported && exported.plugin;
if (!(plugin instanceof DataSourcePlugin)) {
  fail('module.js does not export "plugin" as a DataSourcePlugin');
}
for (const name of ['ConfigEditor', 'QueryEditor', 'QueryEditorHelp']) {
  if (typeof plugin.components[name] !== 'function') {
    fail(`the plug-in has no ${name}`);
  }
}
console.log('check-module: exports plugin with ConfigEditor, QueryEditor and QueryEditorHelp');
