// The same tests with the packages Grafana 11.6 shares with plug-ins (grafana-11/, installed by
// npm ci there): the oldest Grafana that plugin.json accepts. module.js is still built against
// the newest packages; this run shows that its code works on what the older page supplies.
const base = require('./jest.config');

module.exports = {
  ...base,
  resolver: '<rootDir>/.config/jest/grafana-11-resolver.js',
};
