// Frames decoded by the host driver as Grafana's /api/ds/query answers them: the data-frame JSON
// of the plug-in SDK ({ schema: { name, refId, meta, fields }, data: { values } }), which the
// front end's toDataQueryResponse reads.

// Grafana's field type and the SDK's type name of a frame field type.
const fieldTypes = {
  time: ['time', 'time.Time'],
  string: ['string', 'string'],
  bool: ['boolean', 'bool'],
  json: ['other', 'json.RawMessage'],
};
const numberType = (type) => ['number', type];

// Times travel as epoch milliseconds, with the rest of the nanoseconds beside them in "nanos"
// when any value has one; 64-bit integers as JSON numbers, JSON fields as their value.
function column(field) {
  if (field.type === 'time') {
    const ms = field.values.map((v) => (v === null ? null : Number(v / 1000000n)));
    const nanos = field.values.map((v) => (v === null ? 0 : Number(((v % 1000000n) + 1000000n) % 1000000n)));
    return { values: ms, nanos: nanos.some(Boolean) ? nanos : undefined };
  }
  if (field.type === 'json') return { values: field.values.map((v) => (v === null ? null : JSON.parse(v))) };
  return { values: field.values.map((v) => (typeof v === 'bigint' ? Number(v) : v)) };
}

export function frameJson(frame) {
  const columns = frame.fields.map(column);
  const data = { values: columns.map((c) => c.values) };
  if (columns.some((c) => c.nanos)) data.nanos = columns.map((c) => c.nanos ?? null);
  return {
    schema: {
      name: frame.name,
      refId: frame.refId,
      meta: frame.meta,
      fields: frame.fields.map((f) => {
        const [type, frameType] = fieldTypes[f.type] ?? numberType(f.type);
        return { name: f.name, type, typeInfo: { frame: frameType, nullable: f.nullable || undefined }, labels: f.labels, config: f.config };
      }),
    },
    data,
  };
}

// The answers of one QueryData call ({ refId: { frames, error, status, errorSource } }) as the
// body of /api/ds/query, and the HTTP status Grafana gives it: 400 when any query failed.
export function queryResponseJson(answers) {
  const results = {};
  let failed = false;
  for (const [refId, answer] of Object.entries(answers)) {
    const result = { status: answer.status || 200, frames: answer.frames.map(frameJson) };
    if (answer.error) {
      failed = true;
      result.error = answer.error;
      result.errorSource = answer.errorSource || undefined;
      if (!answer.status) result.status = 500;
    }
    results[refId] = result;
  }
  return { status: failed ? 400 : 200, body: { results } };
}
