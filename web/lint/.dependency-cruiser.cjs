// Imports of the front end: no cycles, and no import from a lower layer into a
// higher one. Bottom up: wire (ipc, server) → domain (files, sync, the note bridge) →
// store → ui (the building blocks features share, syntax colours among them) →
// features → shell → the composition root (main.tsx, app/). What a lower module needs from above it is
// handed in at start-up.
const WIRE = '^src/(ipc|server)/';
const DOMAIN = '^src/(files|sync|bridge)/';
const STORE = '^src/store/';
const UI = '^src/(ui|highlight)/';
const FEATURES = '^src/(editor|tree|graph|dashboards|settings|tarnel|previews|sidebar)/';
const SHELL = '^src/shell/';
const ROOT = '^src/(main\\.tsx$|app/)';
const above = (...layers) => ({ path: layers });
// A module with an index.ts is reached through it from outside; the files
// beside it are its internals (style sheets aside). Its own files and tests
// reach them directly; so may anything reach a file the module loads lazily
// (imports.mjs lets those through: a chunk loaded on first use is entered by
// its own file, so the index never pulls it onto the first paint).
const { existsSync, readdirSync } = require('node:fs');
const { join } = require('node:path');
const src = join(__dirname, '..', 'src');
const surfaced = readdirSync(src, { withFileTypes: true })
  .filter((d) => d.isDirectory() && existsSync(join(src, d.name, 'index.ts')))
  .map((d) => d.name);

module.exports = {
  forbidden: [
    {
      name: 'no-circular',
      severity: 'error',
      from: {},
      to: { circular: true, viaOnly: { dependencyTypesNot: ['type-only'] } },
    },
    { name: 'wire-upward', severity: 'error', from: { path: WIRE }, to: above(DOMAIN, STORE, UI, FEATURES, SHELL, ROOT) },
    { name: 'domain-upward', severity: 'error', from: { path: DOMAIN }, to: above(STORE, UI, FEATURES, SHELL, ROOT) },
    { name: 'store-upward', severity: 'error', from: { path: STORE }, to: above(UI, FEATURES, SHELL, ROOT) },
    { name: 'ui-upward', severity: 'error', from: { path: UI }, to: above(FEATURES, SHELL, ROOT) },
    { name: 'feature-upward', severity: 'error', from: { path: FEATURES }, to: above(SHELL, ROOT) },
    {
      name: 'module-internals',
      severity: 'error',
      from: { path: '^src/([^/.]+)' },
      to: { path: `^src/(${surfaced.join('|')})/(?!index\\.ts$)`, pathNot: ['^src/$1/', '\\.css$'] },
    },
    { name: 'shell-upward', severity: 'error', from: { path: SHELL }, to: above(ROOT) },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: ['\\.test\\.tsx?$', '/testing/'] },
    tsConfig: { fileName: 'tsconfig.json' },
    tsPreCompilationDeps: true,
    enhancedResolveOptions: { extensions: ['.ts', '.tsx', '.js', '.mjs'] },
  },
};
