// How the SQL service writes a job's result: the column schema (Spark-style JSON text, returned in
// the job status "detail") and the rows as delimited text objects. Dialect: "," between fields, LF
// after every record (the last one too), no header line, fields quoted with '"' only when needed,
// '\' escaping '"' and '\' inside quotes, and SQL NULL written as a fixed marker field.
import { DuckDBTypeId } from '@duckdb/node-api';

// U+00A0 U+0008 U+FEFF: the field that stands for SQL NULL in every column type.
export const NULL_MARKER = '\u00a0\u0008\ufeff';

// The service's type for a DuckDB column type: a type name, or an object for complex types.
// `declared` maps column names to the CHAR(n) / VARCHAR(n) types the tables were defined with,
// which DuckDB stores as plain VARCHAR.
export function serviceType(type, name = '', declared = new Map()) {
  switch (type.typeId) {
    case DuckDBTypeId.BOOLEAN: return 'boolean';
    case DuckDBTypeId.TINYINT: return 'byte';
    case DuckDBTypeId.SMALLINT:
    case DuckDBTypeId.UTINYINT: return 'short';
    case DuckDBTypeId.INTEGER:
    case DuckDBTypeId.USMALLINT: return 'integer';
    case DuckDBTypeId.BIGINT:
    case DuckDBTypeId.UINTEGER: return 'long';
    case DuckDBTypeId.UBIGINT: return 'decimal(20,0)';
    case DuckDBTypeId.HUGEINT:
    case DuckDBTypeId.UHUGEINT: return 'decimal(38,0)';
    case DuckDBTypeId.FLOAT: return 'float';
    case DuckDBTypeId.DOUBLE: return 'double';
    case DuckDBTypeId.DECIMAL: return `decimal(${type.width},${type.scale})`;
    case DuckDBTypeId.DATE: return 'date';
    case DuckDBTypeId.TIMESTAMP:
    case DuckDBTypeId.TIMESTAMP_S:
    case DuckDBTypeId.TIMESTAMP_MS:
    case DuckDBTypeId.TIMESTAMP_NS:
    case DuckDBTypeId.TIMESTAMP_TZ: return 'timestamp';
    case DuckDBTypeId.BLOB: return 'binary';
    case DuckDBTypeId.SQLNULL: return 'void';
    case DuckDBTypeId.VARCHAR: return declared.get(name) ?? 'string';
    case DuckDBTypeId.LIST:
    case DuckDBTypeId.ARRAY:
      return { type: 'array', elementType: serviceType(type.valueType), containsNull: true };
    case DuckDBTypeId.MAP:
      return { type: 'map', keyType: serviceType(type.keyType), valueType: serviceType(type.valueType), valueContainsNull: true };
    case DuckDBTypeId.STRUCT:
      return { type: 'struct', fields: type.entryNames.map((n, i) => field(n, serviceType(type.entryTypes[i]))) };
    default: return 'string';
  }
}

function field(name, type) {
  return { name, type, nullable: true, metadata: {} };
}

// columns: [{ name, type }] with DuckDB types.
export function schemaJson(columns, declared) {
  return JSON.stringify({ type: 'struct', fields: columns.map((c) => field(c.name, serviceType(c.type, c.name, declared))) });
}

function floorDiv(a, b) {
  const q = a / b;
  return a % b < 0n ? q - 1n : q;
}

// Milliseconds since the epoch of any DuckDB timestamp value, as text.
function epochMillis(v) {
  if (v.micros !== undefined) return String(floorDiv(v.micros, 1000n));
  if (v.millis !== undefined) return String(v.millis);
  if (v.seconds !== undefined) return String(v.seconds * 1000n);
  if (v.nanos !== undefined) return String(floorDiv(v.nanos, 1000000n));
  return String(v);
}

// The shortest text that reads back as the same 32-bit float.
function floatText(v) {
  if (!Number.isFinite(v)) return String(v);
  for (let p = 1; p < 10; p++) {
    const text = v.toPrecision(p);
    if (Math.fround(Number(text)) === v) return String(Number(text));
  }
  return String(v);
}

// Complex values are written in the service's JSON text form; nothing reads inside them.
export function jsonText(v) {
  if (v === null || v === undefined) return 'null';
  switch (typeof v) {
    case 'number': return Number.isFinite(v) ? String(v) : JSON.stringify(String(v));
    case 'bigint': return String(v);
    case 'boolean': return String(v);
    case 'string': return JSON.stringify(v);
    default: break;
  }
  const kind = v.constructor?.name;
  if (kind === 'DuckDBListValue' || kind === 'DuckDBArrayValue') return `[${v.items.map(jsonText).join(',')}]`;
  if (kind === 'DuckDBStructValue') {
    return `{${Object.entries(v.entries).map(([k, x]) => `${JSON.stringify(k)}:${jsonText(x)}`).join(',')}}`;
  }
  if (kind === 'DuckDBMapValue') {
    return `{${v.entries.map(({ key, value }) => `${JSON.stringify(String(key))}:${jsonText(value)}`).join(',')}}`;
  }
  if (kind === 'DuckDBDecimalValue') return String(v);
  return JSON.stringify(String(v));
}

// A formatter per column: value (never null) -> field text, or a Buffer for raw bytes.
export function formatterFor(type) {
  switch (type.typeId) {
    case DuckDBTypeId.BOOLEAN: return (v) => (v ? 'true' : 'false');
    case DuckDBTypeId.FLOAT: return floatText;
    case DuckDBTypeId.DOUBLE: return (v) => (Object.is(v, -0) ? '-0' : String(v));
    case DuckDBTypeId.TIMESTAMP:
    case DuckDBTypeId.TIMESTAMP_S:
    case DuckDBTypeId.TIMESTAMP_MS:
    case DuckDBTypeId.TIMESTAMP_NS:
    case DuckDBTypeId.TIMESTAMP_TZ: return epochMillis;
    case DuckDBTypeId.BLOB: return (v) => v.bytes;
    case DuckDBTypeId.LIST:
    case DuckDBTypeId.ARRAY:
    case DuckDBTypeId.MAP:
    case DuckDBTypeId.STRUCT: return jsonText;
    case DuckDBTypeId.VARCHAR: return (v) => v;
    default: return String;
  }
}

// A field that holds the delimiter or LF, or starts with the quote, goes in quotes with '\' and
// '"' escaped. (A quoted text that ends in '\' cannot be written so that this dialect reads it
// back; the service writes it anyway.)
export function encodeField(text) {
  if (!text.includes(',') && !text.includes('\n') && !text.startsWith('"')) return text;
  return `"${text.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"`;
}

const COMMA = 0x2c;
const LF = 0x0a;
const QUOTE = 0x22;
const BACKSLASH = 0x5c;

// The same rule on raw bytes.
export function encodeBytes(bytes) {
  if (!bytes.includes(COMMA) && !bytes.includes(LF) && bytes[0] !== QUOTE) return bytes;
  const out = [QUOTE];
  for (const b of bytes) {
    if (b === BACKSLASH || b === QUOTE) out.push(BACKSLASH);
    out.push(b);
  }
  out.push(QUOTE);
  return Buffer.from(out);
}

// Gathers records and cuts them into objects of at most `rowsPerObject` records. Each finished
// object is handed to `flush` (awaited), so only one object is held in memory.
export class ObjectWriter {
  constructor(types, { rowsPerObject, flush }) {
    this.formatters = types.map(formatterFor);
    this.rowsPerObject = Math.max(1, rowsPerObject);
    this.flush = flush;
    this.parts = [];
    this.text = '';
    this.rows = 0;
    this.totalRows = 0;
    this.objects = 0;
  }

  // columns: one array of values per column, all of the same length (a chunk of the result).
  async addColumns(columns) {
    const count = columns.length ? columns[0].length : 0;
    const texts = columns.map((values, c) => {
      const format = this.formatters[c];
      return values.map((v) => {
        if (v === null || v === undefined) return NULL_MARKER;
        const out = format(v);
        return typeof out === 'string' ? encodeField(out) : encodeBytes(out);
      });
    });
    const hasBytes = texts.some((col) => col.some((v) => typeof v !== 'string'));
    let row = 0;
    while (row < count) {
      const take = Math.min(count - row, this.rowsPerObject - this.rows);
      if (hasBytes) {
        for (let r = row; r < row + take; r++) this.#addMixedRow(texts, r);
      } else {
        const lines = new Array(take);
        for (let r = 0; r < take; r++) {
          let line = texts[0][row + r];
          for (let c = 1; c < texts.length; c++) line += `,${texts[c][row + r]}`;
          lines[r] = line;
        }
        this.parts.push(Buffer.from(`${lines.join('\n')}\n`, 'utf8'));
      }
      row += take;
      this.rows += take;
      this.totalRows += take;
      if (this.rows >= this.rowsPerObject) await this.#finishObject();
    }
  }

  #addMixedRow(texts, r) {
    for (let c = 0; c < texts.length; c++) {
      const v = texts[c][r];
      const sep = c + 1 < texts.length ? ',' : '\n';
      if (typeof v === 'string') this.text += v + sep;
      else {
        this.#flushText();
        this.parts.push(v);
        this.text += sep;
      }
    }
    this.#flushText();
  }

  #flushText() {
    if (this.text) this.parts.push(Buffer.from(this.text, 'utf8'));
    this.text = '';
  }

  async #finishObject() {
    this.#flushText();
    const body = Buffer.concat(this.parts);
    this.parts = [];
    this.rows = 0;
    await this.flush(body, this.objects++);
  }

  // Writes the last object; a result without rows still gets one (empty) object.
  async close() {
    if (this.rows > 0 || this.objects === 0) await this.#finishObject();
  }
}
