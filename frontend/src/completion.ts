import type { Monaco, MonacoEditor, monacoTypes } from '@grafana/ui';

import { MACROS, macroSignature } from './macros';
import { quoteIdentifier, SchemaCache } from './schema';

type Token = { type: 'word' | 'quoted' | 'number' | 'punct'; value: string };

/** A table named in the statement: FROM/JOIN [database.]table [[AS] alias]. */
export interface TableRef {
  database?: string;
  table: string;
  alias?: string;
}

/** What the cursor's place asks for; prefix is the part of a name typed so far. */
export type CompletionContext = { prefix: string } & (
  | { kind: 'none' }
  | { kind: 'macros' }
  /** Table names: of `database` after "database.", else of the default database, and the databases. */
  | { kind: 'tables'; database?: string }
  /** Columns of the given tables; the macros too where any expression may go. */
  | { kind: 'columns'; tables: TableRef[]; macros: boolean }
);

const WORD = /[A-Za-z_$][A-Za-z0-9_$]*/y;
const NUMBER = /[0-9][0-9.]*/y;

/**
 * Splits SQL into the tokens the context needs. Strings and comments are dropped; `open` tells
 * whether the text ends inside one of them (or inside a quoted name), where nothing is offered.
 */
function tokenize(sql: string): { tokens: Token[]; open: boolean } {
  const tokens: Token[] = [];
  let i = 0;
  const closing = (end: string, from: number) => {
    const at = sql.indexOf(end, from);
    return at < 0 ? -1 : at + end.length;
  };
  while (i < sql.length) {
    const c = sql[i];
    if (/\s/.test(c)) {
      i++;
    } else if (sql.startsWith('--', i)) {
      const end = sql.indexOf('\n', i);
      if (end < 0) {
        return { tokens, open: true };
      }
      i = end + 1;
    } else if (sql.startsWith('/*', i)) {
      i = closing('*/', i + 2);
      if (i < 0) {
        return { tokens, open: true };
      }
    } else if (c === "'") {
      // Spark escapes a quote with a backslash; a doubled quote (standard SQL) reads as two
      // strings side by side, which is as good here.
      let j = i + 1;
      while (j < sql.length && sql[j] !== "'") {
        j += sql[j] === '\\' ? 2 : 1;
      }
      if (j >= sql.length) {
        return { tokens, open: true };
      }
      i = j + 1;
    } else if (c === '`' || c === '"') {
      let value = '';
      let j = i + 1;
      for (;;) {
        const end = sql.indexOf(c, j);
        if (end < 0) {
          return { tokens, open: true };
        }
        value += sql.slice(j, end);
        if (sql[end + 1] !== c) {
          j = end + 1;
          break;
        }
        value += c;
        j = end + 2;
      }
      tokens.push({ type: 'quoted', value });
      i = j;
    } else {
      WORD.lastIndex = i;
      NUMBER.lastIndex = i;
      const word = WORD.exec(sql);
      const match = word ?? NUMBER.exec(sql);
      if (match) {
        tokens.push({ type: word ? 'word' : 'number', value: match[0] });
        i += match[0].length;
      } else {
        tokens.push({ type: 'punct', value: c });
        i++;
      }
    }
  }
  return { tokens, open: false };
}

const isWord = (t: Token | undefined, ...words: string[]) =>
  t?.type === 'word' && words.includes(t.value.toLowerCase());
const isName = (t: Token | undefined) => t?.type === 'quoted' || (t?.type === 'word' && !KEYWORDS.has(t.value.toLowerCase()));
const isPunct = (t: Token | undefined, p: string) => t?.type === 'punct' && t.value === p;

// Keywords after which a table name comes.
const TABLE_KEYWORDS = ['from', 'join', 'into', 'update', 'table', 'describe'];
// Keywords that start a clause: a comma after FROM's table separates tables, elsewhere expressions.
const CLAUSES = ['select', 'from', 'where', 'group', 'having', 'order', 'limit', 'on', 'set', 'values', 'join', 'using'];
// Words that can follow a table name without being its alias.
const KEYWORDS = new Set([
  ...TABLE_KEYWORDS,
  ...CLAUSES,
  ...['as', 'by', 'inner', 'left', 'right', 'full', 'outer', 'cross', 'natural', 'union', 'intersect', 'except'],
  ...['and', 'or', 'not', 'window', 'lateral', 'tablesample', 'pivot', 'unpivot', 'qualify', 'offset', 'fetch'],
]);

function isTableSpot(tokens: Token[], end: number): boolean {
  const last = tokens[end - 1];
  if (isWord(last, ...TABLE_KEYWORDS)) {
    return true;
  }
  if (isPunct(last, ',')) {
    for (let i = end - 2; i >= 0; i--) {
      if (isPunct(tokens[i], '(') || isPunct(tokens[i], ')')) {
        return false;
      }
      if (isWord(tokens[i], ...CLAUSES)) {
        return isWord(tokens[i], 'from');
      }
    }
  }
  return false;
}

/** The tables the statement reads, in the order it names them. */
export function tableRefs(sql: string): TableRef[] {
  const { tokens } = tokenize(sql);
  const refs: TableRef[] = [];
  for (let i = 0; i < tokens.length; i++) {
    if (!isWord(tokens[i], 'from', 'join')) {
      continue;
    }
    const list = isWord(tokens[i], 'from');
    let j = i + 1;
    while (isName(tokens[j])) {
      const ref: TableRef = { table: tokens[j].value };
      j++;
      if (isPunct(tokens[j], '.') && isName(tokens[j + 1])) {
        ref.database = ref.table;
        ref.table = tokens[j + 1].value;
        j += 2;
      }
      if (isWord(tokens[j], 'as')) {
        j++;
      }
      if (isName(tokens[j])) {
        ref.alias = tokens[j].value;
        j++;
      }
      if (!refs.some((r) => r.table === ref.table && r.database === ref.database && r.alias === ref.alias)) {
        refs.push(ref);
      }
      if (!(list && isPunct(tokens[j], ','))) {
        break;
      }
      j++;
    }
  }
  return refs;
}

/** What to offer at the end of `before` (the text up to the cursor) in the statement `sql`. */
export function completionContext(before: string, sql: string): CompletionContext {
  const prefix = /[A-Za-z0-9_$]*$/.exec(before)![0];
  const { tokens, open } = tokenize(before.slice(0, before.length - prefix.length));
  if (open) {
    return { kind: 'none', prefix };
  }
  if (prefix.startsWith('$')) {
    return { kind: 'macros', prefix };
  }
  const n = tokens.length;
  if (isPunct(tokens[n - 1], '.') && isName(tokens[n - 2])) {
    // "a." or "a.b.": a database, a table or an alias before the dot.
    const chained = isPunct(tokens[n - 3], '.') && isName(tokens[n - 4]);
    const start = chained ? n - 4 : n - 2;
    if (isTableSpot(tokens, start)) {
      return chained ? { kind: 'none', prefix } : { kind: 'tables', database: tokens[n - 2].value, prefix };
    }
    if (chained) {
      return { kind: 'columns', tables: [{ database: tokens[n - 4].value, table: tokens[n - 2].value }], macros: false, prefix };
    }
    const name = tokens[n - 2].value;
    const refs = tableRefs(sql);
    const same = (a?: string) => a !== undefined && a.toLowerCase() === name.toLowerCase();
    const ref = refs.find((r) => same(r.alias)) ?? refs.find((r) => !r.alias && same(r.table));
    return { kind: 'columns', tables: [ref ?? { table: name }], macros: false, prefix };
  }
  if (isTableSpot(tokens, n)) {
    return { kind: 'tables', prefix };
  }
  // Each table's columns are a job of their own: a statement naming many asks for the first few.
  return { kind: 'columns', tables: tableRefs(sql).slice(0, MAX_TABLES), macros: true, prefix };
}

const MAX_TABLES = 4;

export interface Suggestion {
  label: string;
  kind: 'database' | 'table' | 'column' | 'macro';
  insertText: string;
  /** insertText is a snippet with tab stops. */
  snippet?: boolean;
  detail?: string;
  documentation?: string;
}

const macroSuggestions = (): Suggestion[] =>
  MACROS.map((macro) => ({
    label: macro.name,
    kind: 'macro',
    // "$" starts a variable in a snippet: the macro's own is escaped.
    insertText: `\\${macro.name}(${macro.args.map((arg, i) => `\${${i + 1}:${arg}}`).join(', ')})`,
    snippet: true,
    detail: macroSignature(macro),
    documentation: `Expands to: ${macro.expansion}`,
  }));

/** The suggestions for a context, from the back end's schema routes (through the cache). */
export async function suggestions(context: CompletionContext, schema: SchemaCache, engine?: string): Promise<Suggestion[]> {
  const quote = (name: string) => quoteIdentifier(name, engine);
  switch (context.kind) {
    case 'none':
      return [];
    case 'macros':
      return macroSuggestions();
    case 'tables': {
      const database = context.database ?? schema.defaultDatabase;
      const [tables, databases] = await Promise.all([
        schema.tables(database),
        context.database === undefined ? schema.databases() : Promise.resolve([]),
      ]);
      return [
        ...tables.map((t): Suggestion => ({ label: t, kind: 'table', insertText: quote(t), detail: `table in ${database}` })),
        ...databases.map((d): Suggestion => ({ label: d, kind: 'database', insertText: quote(d), detail: 'database' })),
      ];
    }
    case 'columns': {
      // Columns are asked only of tables their database has: a name still being typed, or a
      // typo, would otherwise start a job that can only fail. The list gives the name's spelling.
      const named = await Promise.all(
        context.tables.map(async (ref) => {
          const database = ref.database ?? schema.defaultDatabase;
          const tables = await schema.tables(database);
          const table = tables.find((t) => t === ref.table) ?? tables.find((t) => t.toLowerCase() === ref.table.toLowerCase());
          return table === undefined ? undefined : { database, table };
        })
      );
      const known = named.filter((ref): ref is { database: string; table: string } => ref !== undefined);
      const lists = await Promise.all(known.map((ref) => schema.columns(ref.table, ref.database)));
      const byName = new Map<string, string[]>();
      lists.forEach((columns, i) =>
        columns.forEach((column) => byName.set(column, [...(byName.get(column) ?? []), known[i].table]))
      );
      const columns = [...byName].map(
        ([column, tables]): Suggestion => ({
          label: column,
          kind: 'column',
          insertText: quote(column),
          detail: `column of ${tables.join(', ')}`,
        })
      );
      return context.macros ? [...columns, ...macroSuggestions()] : columns;
    }
  }
}

// Columns and tables before databases, macros last.
const ORDER: Record<Suggestion['kind'], string> = { column: '1', table: '1', database: '2', macro: '3' };

/**
 * Completion for one editor. Monaco keeps completion providers per language for the whole page,
 * so the provider answers for its own editor's text alone. While a route runs the suggestion
 * list shows monaco's "Loading…"; names come only from an answer, never from a guess.
 */
export function registerCompletion(
  monaco: Monaco,
  editor: MonacoEditor,
  schema: () => SchemaCache,
  engine: () => string | undefined
): { dispose(): void } {
  const { CompletionItemKind, CompletionItemInsertTextRule } = monaco.languages;
  const kinds: Record<Suggestion['kind'], monacoTypes.languages.CompletionItemKind> = {
    database: CompletionItemKind.Module,
    table: CompletionItemKind.Class,
    column: CompletionItemKind.Field,
    macro: CompletionItemKind.Function,
  };
  return monaco.languages.registerCompletionItemProvider('sql', {
    triggerCharacters: ['.', '$'],
    provideCompletionItems: async (model, position) => {
      if (model !== editor.getModel()) {
        return { suggestions: [] };
      }
      const before = model.getValueInRange({
        startLineNumber: 1,
        startColumn: 1,
        endLineNumber: position.lineNumber,
        endColumn: position.column,
      });
      const context = completionContext(before, model.getValue());
      const found = await suggestions(context, schema(), engine());
      const range = {
        startLineNumber: position.lineNumber,
        endLineNumber: position.lineNumber,
        startColumn: position.column - context.prefix.length,
        endColumn: position.column,
      };
      return {
        suggestions: found.map((s) => ({
          label: s.label,
          kind: kinds[s.kind],
          insertText: s.insertText,
          insertTextRules: s.snippet ? CompletionItemInsertTextRule.InsertAsSnippet : undefined,
          detail: s.detail,
          documentation: s.documentation,
          sortText: `${ORDER[s.kind]}${s.label}`,
          range,
        })),
      };
    },
  });
}
