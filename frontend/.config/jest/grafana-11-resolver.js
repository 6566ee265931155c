// Resolves the packages a Grafana page shares with plug-ins from grafana-11/node_modules, so that
// the tests run against what Grafana 11.6 supplies. The request is redirected only when it comes
// from outside that folder (our sources, the testing libraries): the old packages' own imports
// resolve as installed, and React stays one copy for everyone. @grafana/async-query-data is no
// package of Grafana's page: module.js bundles it, so it comes from our own node_modules (and its
// imports of the shared packages are redirected like ours).
const path = require('path');

const OLD_ROOT = path.resolve(__dirname, '..', '..', 'grafana-11');
const SHARED = /^(@grafana\/(?!async-query-data)[^/]+|@emotion\/(css|react)|react|react-dom|rxjs)(\/|$)/;

module.exports = (request, options) => {
  const fromOld = path.relative(OLD_ROOT, options.basedir).split(path.sep)[0] !== '..';
  if (SHARED.test(request) && !fromOld) {
    return options.defaultResolver(request, { ...options, basedir: OLD_ROOT });
  }
  return options.defaultResolver(request, options);
};
