// Collaboration surfaces at size: fifty peers in a 1 MB note, the activity
// feed with 500 log rows and 1,000 recovery copies, access for 5,000 items,
// and 1,000 members. Not part of `npm test`:
// npx vitest run --config bench/vitest.config.ts bench/collab.bench.test.ts
import { it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { codeFolding } from '@codemirror/language';
import { buildPeers } from '../src/editor/peers';
import { remoteCarets } from '../src/editor/remoteCarets';
import { buildRows } from '../src/shell/ActivityFeed';
import { trimLog, visibleRows, unreadCount, parseReadMarker } from '../src/shell/activity';
import { effectiveAccess, BatchingModeReader, type RulePermission } from '../src/settings/access';
import { readList } from '../src/server/lists';
import { matchesSearch, mayActOn } from '../src/settings/members';

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const ms = (n: number) => `${n.toFixed(3)} ms`;

it('fifty peers in a 1 MB note', () => {
  const line = 'The quick brown fox jumps over the lazy dog, again and again. ';
  const doc = line.repeat(Math.ceil(1_000_000 / line.length)).slice(0, 1_000_000);
  let state = EditorState.create({ doc, extensions: codeFolding() });
  const states = new Map<number, Record<string, unknown>>();
  for (let i = 0; i < 51; i++) states.set(i, { user: { id: `u${i}`, name: `Peer ${i}`, color: '#3b82f6' }, cursor: { head: (i * 19_997) % doc.length }, activity: { line: i, at: i } });
  const keys: number[] = [];
  const redraws: number[] = [];
  for (let k = 0; k < 300; k++) {
    let t = performance.now();
    state = state.update({ changes: { from: 500_000, insert: 'x' } }).state;
    buildPeers(states);
    keys.push(performance.now() - t);
    t = performance.now();
    remoteCarets(states, 0, (h) => h as number, state);
    redraws.push(performance.now() - t);
  }
  console.log(`keystroke (state update + peer list) p50 ${ms(pct(keys, 0.5))} p95 ${ms(pct(keys, 0.95))}; caret positions for 50 peers p50 ${ms(pct(redraws, 0.5))} p95 ${ms(pct(redraws, 0.95))}`);
});

it('activity feed with 500 log rows and 1,000 recovery copies', () => {
  const now = Date.UTC(2026, 0, 31);
  const report = Array.from({ length: 500 }, (_, i) => ({ kind: i % 2 ? 'keptLocally' : 'restoredFromServer', path: `f${i % 20}/n${i}.md`, at: now - i * 1000, seeded: false }));
  const copies = Array.from({ length: 1000 }, (_, i) => ({ stamp: `2026-01-${String(1 + (i % 28)).padStart(2, '0')}T10-00-00-000Z`, relPath: `f/c${i}.md` }));
  const log = Array.from({ length: 600 }, (_, i) => ({ id: `e${i}`, kind: 'failed', path: `p${i}.md`, at: now - i }));
  const t = performance.now();
  trimLog(log, now);
  const rows = buildRows(report, copies);
  const visible = visibleRows(rows, null);
  unreadCount(visible, parseReadMarker(null, now - 10_000_000));
  console.log(`feed build of ${rows.length} rows: ${ms(performance.now() - t)}`);
});

it('access for 5,000 items', async () => {
  const rules = new Map<string, Set<RulePermission>>();
  for (let f = 0; f < 100; f++) rules.set(`folder${f}`, new Set<RulePermission>([f % 3 === 0 ? 'readonly' : f % 3 === 1 ? 'edit' : 'view']));
  const paths = Array.from({ length: 5000 }, (_, i) => `folder${i % 100}/sub${i % 7}/note${i}.md`);
  let t = performance.now();
  for (const p of paths) effectiveAccess(p, rules, 'private');
  const eff = performance.now() - t;
  let batches = 0;
  const reader = new BatchingModeReader({
    many: async (_o, groups) => (batches++, groups.map(() => 'open')),
    one: async () => 'open',
  });
  t = performance.now();
  await Promise.all(paths.map((p) => reader.read('org', [{ resourceType: 'note', resourceId: p }], ['u'])));
  console.log(`effective access of 5,000 paths: ${ms(eff)}; reading 5,000 modes: ${ms(performance.now() - t)} in ${batches} batches`);
});

it('1,000 members', () => {
  const raw = Array.from({ length: 1000 }, (_, i) => ({ userId: `u${i}`, name: `Member ${i}`, email: `m${i}@x.io`, role: i === 0 ? 'owner' : i % 10 ? 'member' : 'admin' }));
  const t = performance.now();
  const { items } = readList(raw, (r) => r as { userId: string; name: string; email: string; role: 'owner' | 'admin' | 'member' });
  const found = items.filter((m) => matchesSearch(m, 'member 9'));
  items.forEach((m) => mayActOn({ userId: 'u0', role: 'owner', canManage: true }, m));
  console.log(`members page data for 1,000 members (read, search "${found.length}" hits, rights): ${ms(performance.now() - t)}`);
});
