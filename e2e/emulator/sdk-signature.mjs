// The cloud's request signature, "SDK-HMAC-SHA256", as the SQL service checks it: the canonical
// request is rebuilt from what arrived on the wire and signed again with the caller's secret key.
import { createHash, createHmac, timingSafeEqual } from 'node:crypto';

export const ALGORITHM = 'SDK-HMAC-SHA256';

const sha256Hex = (data) => createHash('sha256').update(data).digest('hex');

// Letters, digits and "-_.~" stay; every other byte becomes %XX with upper-case digits.
export function escape(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-_.~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

// Query values arrive form-encoded ("+" for a space); path pieces do not.
function decode(text, plusIsSpace = true) {
  try {
    return decodeURIComponent(plusIsSpace ? text.replaceAll('+', ' ') : text);
  } catch {
    return text;
  }
}

// The path as the client signed it: its pieces unescaped by the wire, escaped again, "/" at the end.
export function canonicalUri(rawPath) {
  const uri = rawPath.split('/').map((piece) => escape(decode(piece, false))).join('/');
  return uri.endsWith('/') ? uri : `${uri}/`;
}

export function canonicalQuery(rawQuery) {
  const params = new Map();
  for (const piece of rawQuery.split('&')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    const name = decode(eq < 0 ? piece : piece.slice(0, eq));
    const value = eq < 0 ? '' : decode(piece.slice(eq + 1));
    params.set(name, [...(params.get(name) ?? []), value]);
  }
  const byBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  return [...params.keys()]
    .sort(byBytes)
    .flatMap((name) => params.get(name).sort(byBytes).map((v) => `${escape(name)}=${escape(v)}`))
    .join('&');
}

// headers: lower-case name -> list of values (as node's headersDistinct gives them).
export function canonicalRequest({ method, rawPath, rawQuery, headers, signedHeaders, contentHash }) {
  const headerBlock = signedHeaders
    .flatMap((name) => [...(headers[name] ?? [])].sort().map((v) => `${name}:${v.trim()}\n`))
    .join('');
  return [method, canonicalUri(rawPath), canonicalQuery(rawQuery), headerBlock, signedHeaders.join(';'), contentHash].join('\n');
}

export function stringToSign(date, canonical) {
  return `${ALGORITHM}\n${date}\n${sha256Hex(canonical)}`;
}

export function sign(secretKey, text) {
  return createHmac('sha256', Buffer.from(secretKey, 'utf8')).update(text).digest('hex');
}

// "SDK-HMAC-SHA256 Access=AK, SignedHeaders=a;b, Signature=hex" -> its three parts, or null.
export function parseAuthorization(value) {
  if (typeof value !== 'string' || !value.startsWith(`${ALGORITHM} `)) return null;
  const parts = {};
  for (const item of value.slice(ALGORITHM.length + 1).split(',')) {
    const eq = item.indexOf('=');
    if (eq < 0) return null;
    parts[item.slice(0, eq).trim()] = item.slice(eq + 1).trim();
  }
  if (!parts.Access || !parts.SignedHeaders || !parts.Signature) return null;
  return { access: parts.Access, signedHeaders: parts.SignedHeaders.split(';'), signature: parts.Signature };
}

// "20240131T235959Z" -> milliseconds since the epoch, or NaN.
export function parseSdkDate(text) {
  if (typeof text !== 'string' || text.length !== 16 || text[8] !== 'T' || text[15] !== 'Z') return NaN;
  const digits = text.slice(0, 8) + text.slice(9, 15);
  if (!/^[0-9]{14}$/.test(digits)) return NaN;
  const [y, mo, d, h, mi, s] = [0, 4, 6, 8, 10, 12].map((at, i) => Number(digits.slice(at, i === 0 ? 4 : at + 2)));
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  const back = new Date(ms);
  if (back.getUTCMonth() !== mo - 1 || back.getUTCDate() !== d || h > 23 || mi > 59 || s > 59) return NaN;
  return ms;
}

// Checks one request. keys: access key -> secret key. Answers null when the signature holds,
// otherwise the reason (never containing a secret).
export function verify({ method, rawPath, rawQuery, headers, body, keys, now = Date.now(), maxSkewSeconds = 900 }) {
  const auth = parseAuthorization(headers.authorization?.[0]);
  if (!auth) return 'missing or malformed Authorization header';
  const secretKey = keys.get(auth.access);
  if (secretKey === undefined) return 'unknown access key';
  const date = headers['x-sdk-date']?.[0];
  const when = parseSdkDate(date);
  if (Number.isNaN(when)) return 'missing or malformed X-Sdk-Date header';
  if (Math.abs(now - when) > maxSkewSeconds * 1000) return 'request time too skewed';
  const sorted = [...auth.signedHeaders].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  if (auth.signedHeaders.some((h, i) => h !== sorted[i] || h !== h.toLowerCase() || !(h in headers))) {
    return 'signed headers not sorted, not lower case or not sent';
  }
  if (!auth.signedHeaders.includes('x-sdk-date')) return 'X-Sdk-Date is not signed';
  const unsigned = headers['x-sdk-content-sha256']?.[0] === 'UNSIGNED-PAYLOAD';
  const contentHash = unsigned ? 'UNSIGNED-PAYLOAD' : sha256Hex(body ?? Buffer.alloc(0));
  const canonical = canonicalRequest({ method, rawPath, rawQuery, headers, signedHeaders: auth.signedHeaders, contentHash });
  const expected = Buffer.from(sign(secretKey, stringToSign(date, canonical)));
  const given = Buffer.from(auth.signature);
  if (expected.length !== given.length || !timingSafeEqual(expected, given)) return 'signature does not match';
  return null;
}
