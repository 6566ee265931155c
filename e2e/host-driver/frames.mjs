// Decodes the plug-in's data frames (Arrow IPC files) with apache-arrow, an Arrow reader written
// independently of ours, and prints them as plain tables.
import { DataType, Precision, RecordBatchReader, tableFromIPC } from 'apache-arrow';

const textDecoder = new TextDecoder('utf-8');

// The frame field type behind an Arrow type, as the host reads it.
function fieldType(type) {
  if (DataType.isInt(type)) return `${type.isSigned ? 'int' : 'uint'}${type.bitWidth}`;
  if (DataType.isFloat(type)) {
    if (type.precision === Precision.SINGLE) return 'float32';
    if (type.precision === Precision.DOUBLE) return 'float64';
    return 'float16';
  }
  if (DataType.isUtf8(type)) return 'string';
  if (DataType.isBinary(type)) return 'json';
  if (DataType.isBool(type)) return 'bool';
  if (DataType.isTimestamp(type)) return 'time';
  return `unsupported(${type})`;
}

// One frame as a plain object: { name, refId, meta, fields: [{ name, type, nullable, labels,
// config, arrowType, values }] }. Values are exact: 64-bit integers and times (nanoseconds
// since the epoch) as BigInt, JSON as its text, null for null.
export function decodeFrame(bytes) {
  const table = tableFromIPC(bytes);
  // The table merges the metadata of fields that share a name (every series of a wide frame
  // does), so each field's own metadata comes from the file's schema as written.
  const reader = RecordBatchReader.from(bytes);
  reader.open();
  const schemaFields = reader.schema.fields;
  const metadata = table.schema.metadata;
  const frame = {
    name: metadata.get('name') ?? '',
    refId: metadata.get('refId') ?? '',
    meta: metadata.has('meta') ? JSON.parse(metadata.get('meta')) : undefined,
    rows: table.numRows,
    fields: [],
  };
  schemaFields.forEach((field, index) => {
    const column = table.getChildAt(index);
    const type = fieldType(field.type);
    const raw = type === 'time' || type === 'int64' || type === 'uint64' ? column.toArray() : null;
    const values = [];
    for (let row = 0; row < table.numRows; row++) {
      if (!column.isValid(row)) values.push(null);
      else if (raw) values.push(raw[row]);
      else if (type === 'json') values.push(textDecoder.decode(column.get(row)));
      else values.push(column.get(row));
    }
    frame.fields.push({
      name: field.metadata.get('name') ?? field.name,
      type,
      arrowType: String(field.type),
      nullable: field.nullable,
      labels: field.metadata.has('labels') ? JSON.parse(field.metadata.get('labels')) : undefined,
      config: field.metadata.has('config') ? JSON.parse(field.metadata.get('config')) : undefined,
      values,
    });
  });
  return frame;
}

// A nanosecond count as an RFC 3339 UTC time, with as many fraction digits as it needs.
export function formatTime(ns) {
  const ms = ns / 1000000n;
  const rest = ns % 1000000000n < 0n ? ns % 1000000000n + 1000000000n : ns % 1000000000n;
  const iso = new Date(Number(ms)).toISOString().slice(0, 19);
  const fraction = rest.toString().padStart(9, '0').replace(/0+$/, '');
  return `${iso}${fraction ? `.${fraction}` : ''}Z`;
}

function cell(value, type) {
  if (value === null) return 'null';
  if (type === 'time') return formatTime(value);
  return String(value);
}

// The frame as a text table: a title line, a header (name, labels, type) and one line per row.
export function formatFrame(frame) {
  const lines = [];
  const title = [`frame "${frame.name}"`, `refId ${frame.refId}`];
  if (frame.meta?.preferredVisualisationType) title.push(`visualisation ${frame.meta.preferredVisualisationType}`);
  lines.push(title.join(', '));
  if (frame.meta?.executedQueryString) lines.push(`query: ${frame.meta.executedQueryString}`);
  if (frame.fields.length === 0) {
    lines.push('(no fields)');
    return lines.join('\n');
  }
  const headers = frame.fields.map((f) => {
    const labels = f.labels ? ` {${Object.entries(f.labels).map(([k, v]) => `${k}=${v}`).join(', ')}}` : '';
    return `${f.name}${labels} (${f.type})`;
  });
  const rows = [];
  for (let row = 0; row < frame.rows; row++) rows.push(frame.fields.map((f) => cell(f.values[row], f.type)));
  const widths = headers.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join(' | ').trimEnd();
  lines.push(line(headers));
  lines.push(widths.map((w) => '-'.repeat(w)).join('-+-'));
  for (const r of rows) lines.push(line(r));
  lines.push(`(${frame.rows} row${frame.rows === 1 ? '' : 's'})`);
  return lines.join('\n');
}

// JSON.stringify with BigInt as decimal text.
export function toJson(value, space) {
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? v.toString() : v), space);
}
