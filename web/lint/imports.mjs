// Checks the front end's imports against .dependency-cruiser.cjs: a finding
// fails unless import-exceptions.txt lists it, and a listed exception that no
// longer occurs fails too, so the list only shrinks. Run from web/.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { cruise } from 'dependency-cruiser';

const here = new URL('.', import.meta.url);
const config = createRequire(import.meta.url)('./.dependency-cruiser.cjs');
const known = new Set(
  readFileSync(new URL('import-exceptions.txt', here), 'utf8')
    .split('\n')
    .map((l) => l.replace(/#.*/, '').trim().replace(/\s+/g, ' '))
    .filter(Boolean),
);

const { output } = await cruise(['src'], { ruleSet: config, validate: true, ...config.options });
const key = (v) => `${v.rule.name} ${v.from} -> ${v.to}`;
// a file some import loads lazily is part of its module's surface beside the index
const lazyEntries = new Set(
  output.modules.flatMap((m) => m.dependencies.filter((d) => d.dependencyTypes.includes('dynamic-import')).map((d) => d.resolved)),
);
const violations = output.summary.violations.filter((v) => v.rule.name !== 'module-internals' || !lazyEntries.has(v.to));
const found = new Set(violations.map(key));
const fresh = [...found].filter((k) => !known.has(k)).sort();
const stale = [...known].filter((k) => !found.has(k)).sort();

// Cycles counted as groups of modules that reach each other at run time.
const graph = new Map(
  output.modules.map((m) => [
    m.source,
    m.dependencies.filter((d) => !d.dependencyTypes.includes('type-only') && !d.coreModule && d.resolved.startsWith('src/')).map((d) => d.resolved),
  ]),
);
let next = 0;
const index = new Map(), low = new Map(), stack = [], on = new Set(), groups = [];
const visit = (v) => {
  index.set(v, next); low.set(v, next); next++; stack.push(v); on.add(v);
  for (const w of graph.get(v) ?? []) {
    if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
    else if (on.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
  }
  if (low.get(v) !== index.get(v)) return;
  const g = [];
  for (let w; w !== v; ) { w = stack.pop(); on.delete(w); g.push(w); }
  if (g.length > 1) groups.push(g);
};
for (const v of graph.keys()) if (!index.has(v)) visit(v);

for (const g of groups) console.log(`cycle of ${g.length}: ${g.sort().join(' ')}`);
for (const k of fresh) console.log(`new: ${k}`);
for (const k of stale) console.log(`fixed, remove from web/lint/import-exceptions.txt: ${k}`);
console.log(`imports: ${output.summary.totalCruised} modules, ${groups.length} cycle(s), ${found.size} finding(s), ${known.size - stale.length} listed as known`);
process.exit(fresh.length || stale.length ? 1 : 0);
