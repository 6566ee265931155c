// Amazon S3 REST authentication, signature version 2: the string to sign and the signature, written
// from the public standard so that the storage proxy checks clients independently of any client code.
import { createHmac } from 'node:crypto';

// Query parameters that name a sub-resource and therefore belong to the canonical resource. The
// standard's list plus the extensions this storage service also treats as sub-resources.
export const SUB_RESOURCES = new Set([
  'acl', 'backtosource', 'metadata', 'policy', 'torrent', 'logging', 'location', 'storageinfo',
  'quota', 'storageclass', 'storagepolicy', 'requestpayment', 'versions', 'versioning', 'versionid',
  'uploads', 'uploadid', 'partnumber', 'website', 'notification', 'lifecycle', 'deletebucket',
  'delete', 'cors', 'restore', 'encryption', 'tagging', 'append', 'modify', 'position',
  'replication', 'response-content-type', 'response-content-language', 'response-expires',
  'response-cache-control', 'response-content-disposition', 'response-content-encoding',
  'x-image-process', 'x-oss-process', 'x-image-save-bucket', 'x-image-save-object',
  'ignore-sign-in-query', 'name', 'rename', 'customdomain', 'mirrorbacktosource',
]);

function decodeComponent(text) {
  try {
    return decodeURIComponent(text.replaceAll('+', ' '));
  } catch {
    return text;
  }
}

// Canonical resource: "/" + bucket for virtual-host requests, then the path exactly as sent
// (still percent-encoded), then the sub-resources sorted by name, their values decoded.
export function canonicalResource({ vhostBucket = '', rawPath, rawQuery = '' }) {
  let resource = (vhostBucket ? `/${vhostBucket}` : '') + rawPath;
  const subs = [];
  for (const piece of rawQuery.split('&')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    const name = decodeComponent(eq < 0 ? piece : piece.slice(0, eq));
    const lower = name.toLowerCase();
    if (!SUB_RESOURCES.has(lower) && !lower.startsWith('x-amz-')) continue;
    subs.push([name, eq < 0 ? '' : decodeComponent(piece.slice(eq + 1))]);
  }
  subs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  if (subs.length) {
    resource += '?' + subs.map(([n, v]) => (v === '' ? n : `${n}=${v}`)).join('&');
  }
  return resource;
}

// headers: name -> value or list of values, any letter case.
export function stringToSign(method, headers, resource) {
  const lower = new Map();
  for (const [name, value] of Object.entries(headers)) {
    const key = name.trim().toLowerCase();
    const values = Array.isArray(value) ? value : [value];
    lower.set(key, [...(lower.get(key) ?? []), ...values.map(String)]);
  }
  const single = (name) => (lower.has(name) ? lower.get(name).join(',').trim() : '');
  // With x-amz-date the Date line stays empty: the amz header carries the time instead.
  const date = lower.has('x-amz-date') ? '' : single('date');
  const amz = [...lower.keys()]
    .filter((n) => n.startsWith('x-amz-'))
    .sort()
    .map((n) => `${n}:${lower.get(n).map((v) => v.replace(/\s*\r?\n\s*/g, ' ').trim()).join(',')}\n`)
    .join('');
  return `${method.toUpperCase()}\n${single('content-md5')}\n${single('content-type')}\n${date}\n${amz}${resource}`;
}

export function signature(secretKey, text) {
  return createHmac('sha1', secretKey).update(text, 'utf8').digest('base64');
}
