// The declarations, compiled with TypeScript's own checker: the typed
// examples compile and every marked mistake is an error; they compile where
// the caller's types know no disposal symbols; and they agree with the JSON
// Schema of the lines, member by member, on a table of values made from it.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const { PACKAGE_DIR, REPO_ROOT } = require('./helpers.js');

// scripts/test-node names the development tools' node_modules; `npm test`
// after `npm install` finds them beside the package.
const DEV_MODULES = process.env.NOTIFICATION_ACTIONS_DEV_MODULES;
function load(name) {
  try {
    return require(DEV_MODULES ? path.join(DEV_MODULES, name) : name);
  } catch {
    return null;
  }
}
const ts = load('typescript');
const Ajv2020 = load('ajv/dist/2020');
const skip = (!ts || !Ajv2020) && 'typescript and ajv are not installed (npm install, or scripts/test-node)';

const SCHEMA_FILE = path.join(REPO_ROOT, 'schema', 'notification-actions-linux.schema.json');
const TEST_DIR = __dirname;

// Compiles `rootNames` with `files` (name → text) held in memory; returns
// the program and its diagnostics.
function compile(rootNames, options, files = {}) {
  const host = ts.createCompilerHost(options);
  const { fileExists, readFile, getSourceFile } = host;
  host.fileExists = (name) => name in files || fileExists.call(host, name);
  host.readFile = (name) => files[name] ?? readFile.call(host, name);
  host.getSourceFile = (name, language, ...rest) =>
    (name in files ? ts.createSourceFile(name, files[name], language) : getSourceFile.call(host, name, language, ...rest));
  const program = ts.createProgram(rootNames, options, host);
  return { program, diagnostics: ts.getPreEmitDiagnostics(program) };
}

function format(diagnostics) {
  return diagnostics.map((d) => {
    const where = d.file ? `${path.basename(d.file.fileName)}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1}: ` : '';
    return where + ts.flattenDiagnosticMessageText(d.messageText, '\n');
  }).join('\n');
}

// test/tsconfig.json as tsc -p reads it, with the @types of the tools.
function testConfig() {
  const extra = DEV_MODULES ? { typeRoots: [path.join(DEV_MODULES, '@types')] } : {};
  const parsed = ts.getParsedCommandLineOfConfigFile(path.join(TEST_DIR, 'tsconfig.json'), extra,
    { ...ts.sys, onUnRecoverableConfigFileDiagnostic: (d) => assert.fail(format([d])) });
  return parsed;
}

describe('the declarations', { skip }, () => {
  it('compile the typed examples, and every mistake marked in typed-mistakes.ts is an error', () => {
    const { fileNames, options } = testConfig();
    const { diagnostics } = compile(fileNames, options);
    assert.equal(format(diagnostics), '');
  });

  it('compile where the caller\'s types know neither Symbol.dispose nor Symbol.asyncDispose', () => {
    // ES2022 alone, and just enough of Node.js's types for the declarations.
    const stub = path.join(TEST_DIR, 'node-without-disposal.d.ts');
    const user = path.join(TEST_DIR, 'user-without-disposal.ts');
    const files = {
      [stub]: `declare module 'node:events' {
          export class EventEmitter { on(event: string, listener: (...args: any[]) => void): this;
            once(event: string, listener: (...args: any[]) => void): this; } }
        declare namespace NodeJS { type Signals = 'SIGTERM' | 'SIGKILL'; }
        declare class AbortSignal { readonly aborted: boolean; readonly reason: unknown; }`,
      [user]: `import { show } from 'notification-actions-linux';
        export async function run(): Promise<void> {
          const n = await show({ title: 'T', body: 'B', actions: ['A'] });
          if (!n.unavailable) for await (const event of n) console.log(event.event);
        }
        declare const console: { log(...values: unknown[]): void };`,
    };
    const options = {
      strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.Node16,
      moduleResolution: ts.ModuleResolutionKind.Node16, lib: ['lib.es2022.d.ts'], types: [], skipLibCheck: false,
    };
    const { diagnostics } = compile([stub, user], options, files);
    assert.equal(format(diagnostics), '');
  });
});

// ---- Agreement with the JSON Schema ----

const kindOf = (value) => (value === null ? 'null' : Array.isArray(value) ? 'array'
  : Number.isInteger(value) ? 'integer' : typeof value === 'number' ? 'number' : typeof value);

// The schema's own parts, with each $ref followed; `takes` validates a
// value against one of them.
function resolver(root, ajv) {
  const deref = (schema) => {
    while (schema && schema.$ref) {
      schema = schema.$ref.slice(2).split('/').reduce((node, key) => node[key], root);
    }
    return schema ?? {};
  };
  // The alternatives a member's schema allows, each $ref followed.
  const branches = (schema) => {
    schema = deref(schema);
    const alternatives = schema.anyOf ?? schema.oneOf;
    return alternatives ? alternatives.flatMap(branches) : [schema];
  };
  const takes = (schema, value) => ajv.validate({ ...schema, $defs: root.$defs }, value);
  return { deref, branches, takes };
}

// Candidate values for a member: those the schema should allow, and those
// it refuses in ways a type can say (another JSON kind, a name outside an
// enumeration, an integer outside a short range, a count of items, a
// missing or misspelt member of an object). Lengths, byte counts and text
// patterns are not among them: the comments carry those.
function candidates(schema, refs) {
  const { branches, takes } = refs;
  const values = [];
  const kinds = new Set();
  for (const branch of branches(schema)) {
    const types = [branch.type ?? []].flat();
    if (branch.enum) branch.enum.forEach((v) => { values.push(v); kinds.add(kindOf(v)); });
    if ('const' in branch) { values.push(branch.const); kinds.add(kindOf(branch.const)); }
    for (const type of types) {
      kinds.add(type);
      if (type === 'boolean') values.push(true, false);
      if (type === 'null') values.push(null);
      if (type === 'string' && !branch.enum && !('const' in branch)) {
        // Only texts the branch takes: the types cannot tell one text from
        // another by its pattern or its length.
        const fits = ['x', '/x', 'file:///x'].filter((text) => takes(branch, text));
        if (!fits.length) throw new Error(`no sample text for ${JSON.stringify(branch)}`);
        values.push(...fits);
      }
      if (type === 'integer' || type === 'number') {
        const low = branch.minimum ?? 0;
        const high = branch.maximum ?? low + 1;
        values.push(low, high);
        if (high - low <= 100) values.push(low - 1, high + 1);
      }
      if (type === 'array') {
        const item = candidates(branch.items ?? {}, refs).find((v) => typeof v === 'string') ?? 'x';
        const most = branch.maxItems ?? (branch.minItems ?? 0) + 2;
        for (let n = Math.max((branch.minItems ?? 0) - 1, 0); n <= most + 1; n++) values.push(Array(n).fill(item));
      }
      if (type === 'object') {
        const properties = Object.entries(branch.properties ?? {});
        const first = Object.fromEntries(properties.map(([name, member]) => [name, candidates(member, refs)[0]]));
        values.push(first, {}, { ...first, misspelt: 'x' });
      }
    }
  }
  // Another kind altogether, and a name outside an enumeration of names.
  for (const other of ['x', 7, true, null, ['x'], {}]) if (!kinds.has(kindOf(other))) values.push(other);
  const anyText = branches(schema).some((branch) => [branch.type ?? []].flat().includes('string') &&
    !branch.enum && !('const' in branch));
  if (kinds.has('string') && !anyText) values.push('nonesuch');
  return values;
}

// The cases of one kind of line: each a value the program would read, the
// TypeScript that hands it to the package, and whether the schema allows it.
function lineCases({ validate, members, bases, typescript, refs }) {
  const cases = [];
  const add = (value) => cases.push({ value, code: typescript(value), allowed: validate(value) });
  for (const base of bases) {
    add(base);
    for (const name of Object.keys(base)) add(Object.fromEntries(Object.entries(base).filter(([key]) => key !== name)));
    add({ ...base, misspelt: 'x' });
    for (const [name, schema] of Object.entries(members)) {
      for (const value of candidates(schema, refs)) add({ ...base, [name]: value });
    }
  }
  return cases;
}

describe('the declarations against the JSON Schema', { skip: skip || (!fs.existsSync(SCHEMA_FILE) && `no ${SCHEMA_FILE}`) }, () => {
  it('declare each request, update and event member with the values the schema allows, and no other member', () => {
    const schema = JSON.parse(fs.readFileSync(SCHEMA_FILE, 'utf8'));
    // x-max-bytes is the schema's own keyword: byte limits no type can say.
    const ajv = new Ajv2020({ strict: false });
    const refs = resolver(schema, ajv);
    ajv.addSchema(schema, 'lines');
    const validator = (pointer) => {
      const check = ajv.compile({ $ref: `lines#${pointer}` });
      return (value) => check(value);
    };
    const request = refs.deref(schema.$defs.request);
    const update = refs.deref(refs.deref(schema.$defs.update).properties.update);
    const validateUpdate = validator('/$defs/update');
    const events = refs.branches(schema.$defs.event).map((branch) => refs.deref(branch));
    const validateEvent = validator('/$defs/event');
    const eventName = (branch) => refs.deref(branch.properties.event).const;

    // What the package adds to the program's event lines.
    const ADDED = { action: { label: 'L' }, closed: { withdrawn: 'close' } };
    const packaged = (line) => ({ ...line, ...ADDED[line.event] });
    const literal = (value) => JSON.stringify(value);
    const names = (list) => (list.length ? list.map((n) => literal(n)).join(' | ') : 'never');

    const cases = [
      ...lineCases({
        validate: validator('/$defs/request'), members: request.properties, refs,
        bases: [{ title: 'T', body: 'B', actions: ['A'] }, { title: 'T', body: 'B', reply: { label: 'R' } }],
        typescript: (value) => `void show(${literal(value)});`,
      }),
      ...lineCases({
        validate: (value) => validateUpdate({ update: value }), members: update.properties, refs,
        bases: [{}], typescript: (value) => `void shown.update(${literal(value)});`,
      }),
      // The events a Notification hands over; `shown` and `unavailable` are
      // what show() resolves to instead.
      ...events.filter((branch) => !['shown', 'unavailable'].includes(eventName(branch))).flatMap((branch) => {
        const required = Object.fromEntries((branch.required ?? [])
          .map((name) => [name, candidates(branch.properties[name], refs)[0]]));
        required.event = eventName(branch);
        const { event: _, ...members } = branch.properties;
        return lineCases({
          validate: validateEvent, members, refs, bases: [required],
          typescript: (value) => `{ const line: NotificationEvent = ${literal(packaged(value))}; void line; }`,
        });
      }),
    ];

    const byEvent = (name) => `Extract<NotificationEvent, { event: ${literal(name)} }>`;
    const exactly = [
      ['NotificationRequest', Object.keys(request.properties)],
      ['UpdateMembers', Object.keys(update.properties)],
      ...events.filter((branch) => !['shown', 'unavailable'].includes(eventName(branch))).map((branch) =>
        [byEvent(eventName(branch)), [...Object.keys(branch.properties), ...Object.keys(ADDED[eventName(branch)] ?? {})]]),
    ];
    const reasons = refs.branches(events.find((branch) => eventName(branch) === 'unavailable').properties.reason)
      .flatMap((b) => b.enum ?? [b.const]);

    const lines = [
      "import { show, type Notification, type NotificationEvent, type NotificationRequest, type UpdateMembers, type Unavailable } from 'notification-actions-linux';",
      'declare const shown: Notification;',
      'type Keys<T> = T extends unknown ? keyof T : never;',
      // A name on one side only is a missing property in an error.
      'type Only<A, B> = Record<Exclude<A, B>, true>;',
      'type Named<T> = T extends string ? (string extends T ? never : T) : never;',
    ];
    const header = lines.length;
    const same = (declared, listed) => `{ const schemaOnly: Only<${listed}, ${declared}> = {}; ` +
      `const declaredOnly: Only<${declared}, ${listed}> = {}; void schemaOnly; void declaredOnly; }`;
    for (const [type, members] of exactly) lines.push(same(`Keys<${type}>`, names(members)));
    lines.push(same("Named<Unavailable['reason']>", names([...reasons, 'unsupported-platform'])));
    const firstCase = lines.length;
    lines.push(...cases.map((c) => c.code));

    const file = path.join(TEST_DIR, 'schema-cases.ts');
    const { options } = testConfig();
    const { program, diagnostics } = compile([file], options, { [file]: lines.join('\n') });
    const refused = new Set();
    const elsewhere = [];
    for (const d of diagnostics) {
      if (d.file?.fileName !== file) { elsewhere.push(d); continue; }
      refused.add(d.file.getLineAndCharacterOfPosition(d.start).line);
    }
    assert.equal(format(elsewhere), '', 'the declarations themselves');
    const wrongNames = diagnostics.filter((d) => {
      const line = d.file?.fileName === file && d.file.getLineAndCharacterOfPosition(d.start).line;
      return line !== false && line >= header && line < firstCase;
    });
    assert.equal(format(wrongNames), '', 'the members named by the declarations and by the schema');
    const disagreements = cases.filter((c, i) => c.allowed === refused.has(firstCase + i))
      .map((c) => `${c.allowed ? 'the schema allows, the types refuse' : 'the schema refuses, the types allow'}: ${c.code}`);
    assert.deepEqual(disagreements, []);
    assert.ok(program.getSourceFile(file));
  });
});
