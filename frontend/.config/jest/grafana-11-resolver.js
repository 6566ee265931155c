// Resolves the packages a Grafana page shares with plug-ins from grafana-11/node_modules, so that
// the tests run against what Grafana 11.6 supplies. The request is redirected only when it comes
// from outside that folder (our sources, the testing libraries): the old packages' own imports
// resolve as installed, and React stays one copy for everyone.
const path = require('path');

const OLD_ROOT = path.resolve(__dirname, '..', '..', 'grafana-11');
const SHARED = /^(@grafana\/[^/]+|@emotion\/(css|react)|react|react-dom|rxjs)(\/|$)/;

module.exports = (request, options) => {
  const fromOld = path.relative(OLD_ROOT, options.basedir).split(path.sep)[0] !== '..';
  if (SHARED.test(request) && !fromOld) {
    return options.defaultResolver(request, { ...options, basedir: OLD_ROOT });
  }
  return options.defaultResolver(request, options);
};
