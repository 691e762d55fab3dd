#!/usr/bin/env node
// Lists every export of web/src that no app module uses: one that only tests
// (or nothing) reach is either wired into the app or deleted. Uses the
// TypeScript checker, so re-exports, renames and type-only uses resolve to the
// declaration they name. Exits 1 when it lists anything not allowed below.
import { createRequire } from 'node:module';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const web = join(root, 'web');
const need = createRequire(join(web, 'package.json'));
const { API, SymbolFlags } = await import(need.resolve('typescript/unstable/sync'));
const { SyntaxKind } = await import(need.resolve('typescript/unstable/ast'));

// "file:name" → why it stays although no app module uses it. Keep it short.
// (Members of classes are not judged here.)
const ALLOWED = new Map([
  // being wired by their own changes
  ['src/shell/relaunch.ts:relaunchApp', 'the update hint'],
  // the server's side of the wire formats: the stand-ins and benches play the server with them
  ['src/server/syncCodec.ts:encodeUpdateFrame', 'server side of the update frame'],
  ['src/sync/bootstrap.ts:encodeBootstrapPage', 'server side of the bootstrap page'],
  // tests reach a module's private state through its registered seam, and only there
  ['src/testSeam.ts:seamOf', 'where tests look up the seams modules register'],
  ['src/bridge/fakeBackend.ts:FakeBackend', "the note bridge's in-memory back end for tests and benches"],
  // specified pieces whose views are not built yet
  ['src/ipc/commands.ts:isDocumentsDenied', "the vault-folder prompt's Documents-denied reason"],
  ['src/ipc/commands.ts:documentsDeniedText', "the vault-folder prompt's Documents-denied reason"],
  ['src/server/SessionGuard.ts:SessionGuard', 'the sync coordinator does not hold its session guard yet'],
  ['src/ipc/commands.ts:saveYjsStateVectors', "the document store's state-vector manifest is not handed its writer yet"],
  ['src/bridge/vaultIo.ts:symlinkPaths', 'the symbolic-link list has no reader yet'],
  ['src/sync/review.ts:summaryLines', "the sync review's summary texts have no view yet"],
  ['src/ui/controls/SelectMenu.tsx:SelectMenu', 'shared menu control; no view uses it yet'],
  ['src/ui/controls/FilterChip.tsx:FilterChip', 'shared filter control; no view uses it yet'],
]);

const isTest = (f) => /\.test\.tsx?$|\/testing\//.test(f);

const api = new API({ cwd: web });
try {
  const snap = api.updateSnapshot({ openProjects: [join(web, 'tsconfig.json')] });
  const project = snap.getProjects()[0];
  const { program, checker } = project;
  const files = program.getSourceFileNames().filter((f) => f.startsWith(join(web, 'src') + '/'));
  const keyOf = (sym) => {
    const d = sym?.declarations?.[0];
    return d ? `${d.path}#${d.index}` : null;
  };
  const usedByApp = new Set();
  const usedByTest = new Set();
  const skip = new Set([SyntaxKind.ExportSpecifier]);
  for (const file of files) {
    const sf = program.getSourceFile(file);
    const ids = [];
    const walk = (n) => {
      if (skip.has(n.kind)) return;
      if (n.kind === SyntaxKind.Identifier) {
        const p = n.parent;
        // a declaration's own name is no use of it
        if (!(p && p.name === n && p.kind !== SyntaxKind.PropertyAccessExpression && p.kind !== SyntaxKind.ImportSpecifier && p.kind !== SyntaxKind.ImportClause && p.kind !== SyntaxKind.NamespaceImport)) ids.push(n);
      }
      n.forEachChild(walk);
    };
    sf.forEachChild(walk);
    const into = isTest(file) ? usedByTest : usedByApp;
    const syms = ids.length ? checker.getSymbolAtLocation(ids) : [];
    for (const s of syms) {
      if (!s) continue;
      const target = s.flags & SymbolFlags.Alias ? checker.getAliasedSymbol(s) : s;
      const k = keyOf(target);
      if (k) into.add(k);
    }
    // a module loaded lazily is used whole
    const lazy = [];
    const findLazy = (n) => {
      if (n.kind === SyntaxKind.CallExpression && n.expression.kind === SyntaxKind.ImportKeyword && n.arguments[0]?.kind === SyntaxKind.StringLiteral) lazy.push(n.arguments[0]);
      n.forEachChild(findLazy);
    };
    sf.forEachChild(findLazy);
    for (const m of lazy.length ? checker.getSymbolAtLocation(lazy) : []) {
      if (!m) continue;
      for (const e of checker.getExportsOfModule(m)) {
        const k = keyOf(e.flags & SymbolFlags.Alias ? checker.getAliasedSymbol(e) : e);
        if (k) into.add(k);
      }
    }
  }
  const found = [];
  for (const file of files) {
    if (isTest(file)) continue;
    const mod = checker.getSymbolAtLocation(program.getSourceFile(file));
    if (!mod) continue;
    for (const e of checker.getExportsOfModule(mod)) {
      if (e.flags & SymbolFlags.Alias) continue; // judged where it is declared
      const k = keyOf(e);
      if (!k || k.split('#')[0] !== file || usedByApp.has(k)) continue;
      found.push({ id: `${relative(web, file)}:${e.name}`, tests: usedByTest.has(k) });
    }
  }
  const bad = found.filter((f) => !ALLOWED.has(f.id));
  for (const f of bad) console.log(`${f.id}${f.tests ? ' (only tests use it)' : ' (nothing uses it)'}`);
  // an entry the app uses by now is only worth a note: wiring must not fail the suite
  for (const id of ALLOWED.keys()) if (!found.some((f) => f.id === id)) console.log(`note: ${id} is used by the app now; drop it from the list`);
  if (bad.length) console.log(`${bad.length} export(s) of web/src that no app module uses: wire or delete them`);
  process.exitCode = bad.length ? 1 : 0;
} finally {
  api.close();
}
