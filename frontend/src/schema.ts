import { BRANDED_ENGINE } from './types';

/** Asks one of the back end's schema routes; rejects as Grafana's backend service does. */
export type SchemaFetch = (path: 'schemas' | 'tables' | 'columns', body: Record<string, string>) => Promise<unknown>;

export type Lookup<T> =
  | { state: 'loading'; promise: Promise<T | undefined> }
  | { state: 'done'; value: T }
  | { state: 'error'; message: string };

/** A failed route, as the editor shows it: what was asked and the back end's message. */
export interface SchemaFailure {
  what: string;
  message: string;
}

/** The text of a failed request: the route answers errors as plain text; Grafana may wrap it. */
export function failureMessage(error: unknown): string {
  const e = error as { data?: unknown; message?: string; status?: number; statusText?: string } | undefined;
  if (typeof e?.data === 'string' && e.data.trim() !== '') {
    return e.data.trim();
  }
  const dataMessage = (e?.data as { message?: unknown } | undefined)?.message;
  if (typeof dataMessage === 'string' && dataMessage !== '') {
    return dataMessage;
  }
  return e?.message || e?.statusText || (e?.status ? `HTTP ${e.status}` : String(error));
}

/**
 * The names of the service's databases, tables and columns, asked of the back end once each for
 * the editor's life. Each answer is a job on the service that costs money and takes seconds, so
 * a request in flight is shared, and a failure is kept (with its message) until retry() rather
 * than asked again at every key the user types. Lookups never reject: a failure gives no names.
 */
export class SchemaCache {
  private readonly entries = new Map<string, Lookup<string[]>>();
  private readonly listeners = new Set<() => void>();
  private readonly failed = new Map<string, SchemaFailure>();

  /** defaultDatabase: the data source's own, which the back end uses when none is named. */
  constructor(
    private readonly fetch: SchemaFetch,
    readonly defaultDatabase: string
  ) {}

  databases(): Promise<string[]> {
    return this.lookup('schemas', {}, 'Databases');
  }

  tables(database = this.defaultDatabase): Promise<string[]> {
    return this.lookup('tables', database ? { database } : {}, `Tables of ${database || 'the default database'}`);
  }

  columns(table: string, database = this.defaultDatabase): Promise<string[]> {
    const body: Record<string, string> = database ? { database, table } : { table };
    return this.lookup('columns', body, `Columns of ${database ? `${database}.` : ''}${table}`);
  }

  /** The state of a lookup without starting it. */
  peek(path: 'schemas' | 'tables' | 'columns', body: Record<string, string>): Lookup<string[]> | undefined {
    return this.entries.get(key(path, body));
  }

  peekTables(database = this.defaultDatabase) {
    return this.peek('tables', database ? { database } : {});
  }

  failures(): SchemaFailure[] {
    return [...this.failed.values()];
  }

  /** Forgets the failed lookups, so that the next use asks again. */
  retry() {
    for (const k of this.failed.keys()) {
      this.entries.delete(k);
    }
    this.failed.clear();
    this.notify();
  }

  /** Called after every change of state; returns the unsubscribe. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private notify() {
    this.listeners.forEach((listener) => listener());
  }

  private lookup(path: 'schemas' | 'tables' | 'columns', body: Record<string, string>, what: string) {
    const k = key(path, body);
    const entry = this.entries.get(k);
    if (entry?.state === 'done') {
      return Promise.resolve(entry.value);
    }
    if (entry?.state === 'error') {
      return Promise.resolve([]);
    }
    if (entry?.state === 'loading') {
      return entry.promise.then((value) => value ?? []);
    }
    const settled = this.fetch(path, body)
      .then((answer) => {
        if (!Array.isArray(answer) || answer.some((name) => typeof name !== 'string')) {
          throw new Error('the answer is not a list of names');
        }
        this.settle(k, { state: 'done', value: answer });
        return answer as string[];
      })
      .catch((error: unknown) => {
        const message = failureMessage(error);
        this.failed.set(k, { what, message });
        this.settle(k, { state: 'error', message });
        return undefined;
      });
    this.entries.set(k, { state: 'loading', promise: settled });
    this.notify();
    return settled.then((value) => value ?? []);
  }

  private settle(k: string, entry: Lookup<string[]>) {
    this.entries.set(k, entry);
    this.notify();
  }
}

const key = (path: string, body: Record<string, string>) => `${path}:${body.database ?? ''}:${body.table ?? ''}`;

// Words both engines reserve; a name spelled like one must be quoted to be read as a name.
const RESERVED = new Set(
  (
    'all and any as asc between both by case cast check column constraint create cross current_date current_time ' +
    'current_timestamp current_user default delete desc distinct drop else end except exists false fetch for ' +
    'foreign from full grant group having in inner insert intersect interval into is join leading left like limit ' +
    'minus natural not null of offset on or order outer overlaps primary references right select session_user ' +
    'some table then to trailing true union unique update user using values when where with'
  ).split(' ')
);

/**
 * A name as the engine reads it, quoted only when it must be: spark (the default) quotes with
 * backticks; the branded engine reads standard SQL, double quotes, and folds unquoted names to
 * one case, so a name with capitals is quoted there too. A quote inside the name is doubled.
 */
export function quoteIdentifier(name: string, engine?: string): string {
  const standard = engine === BRANDED_ENGINE;
  const plain = standard ? /^[a-z_][a-z0-9_]*$/ : /^[A-Za-z_][A-Za-z0-9_]*$/;
  if (plain.test(name) && !RESERVED.has(name.toLowerCase())) {
    return name;
  }
  const quote = standard ? '"' : '`';
  return `${quote}${name.split(quote).join(quote + quote)}${quote}`;
}
