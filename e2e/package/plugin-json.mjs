// Checks a plugin.json against the rules of Grafana's published plugin.json schema (required
// members, the id pattern, the enumerations, semantic versions) and against what a package
// needs besides: logos that exist in the folder, and an executable when there is a back end.
// Returns the list of problems, empty when the file is sound.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const idPattern = /^[0-9a-z]+-([0-9a-z]+-)?(app|panel|datasource)$/;
const types = ['app', 'datasource', 'panel', 'renderer', 'secretsmanager'];
const categories = ['tsdb', 'logging', 'cloud', 'tracing', 'profiling', 'sql', 'enterprise', 'iot', 'other'];
const states = ['alpha', 'beta'];
const semver = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$/;
// A node-semver range as Grafana writes it: comparators of (partial) versions, joined by spaces
// or ||, e.g. ">=11.6.0", "^11.0.0 || >=12.0.0".
const comparator = /^(\^|~|>=|<=|>|<|=)?v?(\d+|x|\*)(\.(\d+|x|\*))?(\.(\d+|x|\*))?(-[0-9A-Za-z.-]+)?$/;
const topLevel = new Set([
  '$schema', 'id', 'name', 'type', 'info', 'dependencies', 'alerting', 'annotations', 'autoEnabled',
  'backend', 'buildMode', 'builtIn', 'category', 'enterpriseFeatures', 'executable', 'hideFromList',
  'iam', 'includes', 'logs', 'metrics', 'multiValueFilterOperators', 'preload', 'queryOptions',
  'roles', 'routes', 'skipDataQuery', 'state', 'streaming', 'tracing', 'extensions', 'sort', 'mixed',
]);
const booleans = ['alerting', 'annotations', 'autoEnabled', 'backend', 'logs', 'metrics',
  'multiValueFilterOperators', 'preload', 'skipDataQuery', 'streaming', 'tracing'];

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v) => typeof v === 'string' && v.length > 0;

export function semverRangeValid(range) {
  if (!isText(range)) return false;
  return range.split('||').every((set) => {
    const parts = set.trim().split(/\s+/).filter(Boolean);
    return parts.length > 0 && parts.every((p) => comparator.test(p));
  });
}

export function checkPluginJson(json, folder) {
  const problems = [];
  const need = (ok, text) => { if (!ok) problems.push(text); };

  need(isObject(json), 'plugin.json is not an object');
  if (!isObject(json)) return problems;
  for (const key of ['type', 'name', 'id', 'info', 'dependencies']) need(key in json, `missing ${key}`);
  for (const key of Object.keys(json)) need(topLevel.has(key), `unknown member ${key}`);
  need(typeof json.id === 'string' && idPattern.test(json.id), `id ${JSON.stringify(json.id)} does not match ${idPattern}`);
  need(types.includes(json.type), `type ${JSON.stringify(json.type)} is not one of ${types.join(', ')}`);
  need(isText(json.name), 'name is not a non-empty string');
  if ('category' in json) need(categories.includes(json.category), `category ${JSON.stringify(json.category)} is unknown`);
  if ('state' in json) need(states.includes(json.state), `state ${JSON.stringify(json.state)} is unknown`);
  for (const key of booleans) if (key in json) need(typeof json[key] === 'boolean', `${key} is not a boolean`);
  if (json.alerting) need(json.backend === true, 'alerting needs backend true');
  if (json.backend) {
    need(isText(json.executable), 'a back end needs executable');
    if (folder && isText(json.executable)) {
      const names = ['amd64', 'arm64'].map((arch) => `${json.executable}_linux_${arch}`);
      need(names.some((name) => existsSync(join(folder, name))), `no ${names.join(' or ')} in the folder`);
    }
  }

  const info = json.info;
  if (isObject(info)) {
    for (const key of ['keywords', 'logos', 'updated', 'version']) need(key in info, `missing info.${key}`);
    need(Array.isArray(info.keywords) && info.keywords.length > 0 && info.keywords.every(isText), 'info.keywords is not a list of words');
    need(typeof info.version === 'string' && semver.test(info.version), `info.version ${JSON.stringify(info.version)} is not a semantic version`);
    need(typeof info.updated === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(info.updated) && !Number.isNaN(Date.parse(info.updated)),
      `info.updated ${JSON.stringify(info.updated)} is not a date`);
    if ('description' in info) need(typeof info.description === 'string', 'info.description is not a string');
    if ('author' in info) {
      need(isObject(info.author), 'info.author is not an object');
      for (const key of ['name', 'url', 'email']) {
        if (isObject(info.author) && key in info.author) need(typeof info.author[key] === 'string', `info.author.${key} is not a string`);
      }
    }
    if ('links' in info) {
      need(Array.isArray(info.links) && info.links.every((l) => isObject(l) && isText(l.name) && /^https?:\/\//.test(l.url ?? '')),
        'info.links is not a list of { name, url }');
    }
    if (isObject(info.logos)) {
      for (const size of ['small', 'large']) {
        const path = info.logos[size];
        need(isText(path), `missing info.logos.${size}`);
        if (!isText(path)) continue;
        need(path.endsWith('.svg'), `info.logos.${size} is not an SVG image`);
        if (folder) {
          const file = join(folder, path);
          need(existsSync(file) && /<svg[\s>]/.test(readFileSync(file, 'utf8')), `info.logos.${size} ${path} is not an SVG file in the folder`);
        }
      }
    } else {
      need(false, 'info.logos is not an object');
    }
  } else {
    need(false, 'info is not an object');
  }

  const dependencies = json.dependencies;
  if (isObject(dependencies)) {
    need(semverRangeValid(dependencies.grafanaDependency),
      `dependencies.grafanaDependency ${JSON.stringify(dependencies.grafanaDependency)} is not a version range`);
    if ('plugins' in dependencies) {
      need(Array.isArray(dependencies.plugins) && dependencies.plugins.every((p) => isObject(p) && idPattern.test(p.id ?? '')),
        'dependencies.plugins is not a list of plug-ins');
    }
  } else {
    need(false, 'dependencies is not an object');
  }

  // Text the build fills in must not be left as placeholders.
  const text = JSON.stringify(json);
  need(!text.includes('%VERSION%') && !text.includes('%TODAY%'), 'placeholders left unfilled');
  return problems;
}
