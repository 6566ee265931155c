// @grafana/async-query-data asks semver for lt() alone (is the page's Grafana older than the one
// that skips its query cache on request?). The whole of semver would add some 18 kB to module.js
// for that; this gives the package the one function it imports.
module.exports = { lt: require('semver/functions/lt') };
