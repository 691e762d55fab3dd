// Collaboration surfaces at size: fifty peers in a 1 MB note, the activity
// feed with 500 log rows and 1,000 recovery copies, access for 5,000 items,
// the access board with 5,000 items, and 1,000 members. Not part of `npm test`:
// npx vitest run --config bench/vitest.config.ts bench/collab.bench.test.ts
import { it } from 'vitest';
import { EditorState } from '@codemirror/state';
import { codeFolding } from '@codemirror/language';
import { buildPeers } from '../src/editor/peers';
import { remoteCarets } from '../src/editor/remoteCarets';
import { buildRows } from '../src/shell/ActivityFeed';
import { trimLog, visibleRows, unreadCount, parseReadMarker } from '../src/shell/activity';
import { effectiveAccess, BatchingModeReader, type RulePermission } from '../src/files/access';
import { readList } from '../src/server/lists';
import { matchesSearch, mayActOn } from '../src/settings/members';
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { AccessBoard } from '../src/settings/AccessBoard';
import { applyMove, boardRows, placeItems } from '../src/settings/accessBoard';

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

it('the access board with 5,000 items', async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  // 50 folders of 99 notes
  const items = [];
  for (let f = 0; f < 50; f++) {
    items.push({ key: `folder:f${f}`, kind: 'folder', id: `f${f}`, path: `Folder ${f}`, name: `Folder ${f}`, depth: 0 });
    for (let n = 0; n < 99; n++) items.push({ key: `note:n${f}-${n}`, kind: 'note', id: `n${f}-${n}`, path: `Folder ${f}/note ${n}.md`, name: `note ${n}.md`, depth: 1 });
  }
  const modes = new Map(items.map((i, k) => [i.key, (['open', 'readonly', 'private'] as const)[Math.floor(k / 7) % 3]]));
  for (let f = 0; f < 50; f++) modes.set(`folder:f${f}`, 'mixed' as never);
  const paint = async (expand: boolean) => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    const t = performance.now();
    await act(async () => root.render(createElement(AccessBoard, { items, modes, base: 'private', person: { userId: 'u', name: 'Bo' }, self: false, editable: true })));
    const first = performance.now() - t;
    let expanded = 0;
    if (expand) {
      const t2 = performance.now();
      for (const col of host.querySelectorAll('section')) {
        await act(async () => (col.querySelector('button[aria-label$=" actions"]') as HTMLButtonElement).click());
        await act(async () => ([...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent?.startsWith('Expand all')) as HTMLElement).click());
      }
      expanded = performance.now() - t2;
    }
    return { host, root, first, expanded, rows: host.querySelectorAll('li').length };
  };
  let t = performance.now();
  const placed = placeItems(items, modes, 'private');
  for (const m of ['open', 'readonly', 'private'] as const) boardRows(items, placed, m, new Set(), new Map());
  console.log(`access board layout of 5,000 items (columns, path folders, order): ${ms(performance.now() - t)}`);
  t = performance.now();
  applyMove(items, modes, items[0], 'private');
  console.log(`optimistic move of a folder of 99 notes: ${ms(performance.now() - t)}`);
  const collapsed = await paint(false);
  console.log(`access board, 5,000 items, folders closed: first render ${ms(collapsed.first)} (${collapsed.rows} rows)`);
  act(() => collapsed.root.unmount());
  collapsed.host.remove();
  const open = await paint(true);
  console.log(`access board, every folder open: expanding ${ms(open.expanded)} (${open.rows} rows)`);
  // a drag across the columns: one pointer move per frame
  const row = open.host.querySelector('li[data-key="note:n0-0"]')!;
  const frames: number[] = [];
  act(() => void row.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0, clientX: 5, clientY: 5 })));
  for (let i = 0; i < 120; i++) {
    const t = performance.now();
    act(() => void window.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientX: 10 + i * 3, clientY: 10 + i })));
    frames.push(performance.now() - t);
  }
  act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  console.log(`drag frame (pointer move → board updated) p50 ${ms(pct(frames, 0.5))} p95 ${ms(pct(frames, 0.95))}; entering another column (redraws the board) max ${ms(Math.max(...frames))}`);
  act(() => open.root.unmount());
});
