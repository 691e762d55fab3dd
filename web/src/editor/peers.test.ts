// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { appOnline, avatarBar, avatarTone, buildPeers, peerActivityText, PingGate, safeColor, safeName } from './peers';
import { presenceColor } from '../sync/presence';
import { copyBasePath, freeSiblingName, stampTime } from '../files/recovery';

const st = (id: string, extra: Record<string, unknown> = {}, user: Record<string, unknown> = {}) => ({ user: { id, name: id.toUpperCase(), ...user }, ...extra });

describe('peer records', () => {
  it('merges states per user, first state names, later fill gaps, latest activity wins', () => {
    const peers = buildPeers(new Map<number, any>([
      [7, st('a', { activity: { line: 3, at: 500 } }, { status: 'busy' })],
      [2, st('a', { activity: { at: 100 } }, { name: 'First', color: '#abc' })],
      [9, { cursor: {} }],
      [4, st('b')],
    ]));
    expect(peers).toEqual([
      { id: 'a', name: 'First', color: '#abc', line: 3, status: 'busy', lastActive: 500 },
      { id: 'b', name: 'B', color: presenceColor('b') },
    ]);
  });

  it.each([
    [5, 3, 2],
    [4, 4, 0],
    [1, 1, 0],
  ])('%i peers show %i avatars and +%i', (n, shown, overflow) => {
    const peers = buildPeers(new Map(Array.from({ length: n }, (_, i) => [i, st(`u${i}`)] as [number, any])));
    const bar = avatarBar(peers);
    expect([bar.shown.length, bar.overflow]).toEqual([shown, overflow]);
    expect(bar.label.startsWith(`${n} here: U0`)).toBe(true);
  });

  it.each([
    ['online', true, false],
    ['busy', true, false],
    ['away', true, true],
    ['online', false, true],
  ])('status %s with app online %s is dimmed: %s', (status, online, dimmed) => {
    const tone = avatarTone({ id: 'x', name: 'X', color: '#123456', status }, online);
    expect(tone).toEqual({ dimmed, color: dimmed ? '#94a3b8' : '#123456' });
  });

  it('counts the app online only for synced, read-only and connecting with sync on', () => {
    expect(['synced', 'read-only', 'connecting', 'error', 'offline'].map((s) => appOnline(true, s))).toEqual([true, true, true, false, false]);
    expect(appOnline(false, 'synced')).toBe(false);
  });

  it.each([
    [{ status: 'offline', line: 2 }, 'Away'],
    [{ status: 'busy' }, 'Busy'],
    [{ line: 12 }, 'Editing line 12'],
    [{}, 'Viewing'],
  ])('activity text %j → %s', (p, text) => expect(peerActivityText(p)).toBe(text));
});

describe('hostile peer values', () => {
  it.each([
    ['#abc', '#abc'],
    ['#A1B2C3', '#A1B2C3'],
    ['red', null],
    ['#abcd', null],
    ['#fff;background:url(x)', null],
    ['var(--x)', null],
    [42, null],
  ])('colour %j', (v, want) => expect(safeColor(v, 'id1')).toBe(want ?? presenceColor('id1')));

  it('keeps names as plain text of at most 64 characters', () => {
    expect(safeName('x'.repeat(100))).toHaveLength(64);
    expect(safeName('  ')).toBe('Someone');
    expect(safeName({ toString: () => 'x' })).toBe('Someone');
    expect(safeName('<img src=x onerror=alert(1)>')).toBe('<img src=x onerror=alert(1)>');
  });

  it('takes an image only by the avatar rule', () => {
    const images = ['javascript:alert(1)', 'data:text/html;base64,AAAA', 'character:pelmar-3', 'https://x.test/a.png', 'data:image/png;base64,AAAA'];
    const got = images.map((image) => buildPeers(new Map([[1, st('a', {}, { image })]]))[0].image);
    expect(got).toEqual([undefined, undefined, 'character:pelmar-3', 'https://x.test/a.png', 'data:image/png;base64,AAAA']);
  });
});

describe('pings', () => {
  const NOW = 1_000_000;
  const ping = (to: string, at: number, from = 'p') => st(from, { ping: { to, name: 'Pat', at } });
  it.each([
    ['for me, fresh', ping('me', NOW - 2_000), true],
    ['to someone else', ping('you', NOW - 1_000), false],
    ['older than 10 s', ping('me', NOW - 10_001), false],
    ['ahead of now', ping('me', NOW + 1), false],
    ['without a time', st('p', { ping: { to: 'me' } }), false],
  ])('%s', (_label, state, ok) => {
    expect(new PingGate().accept(3, state, 'me', NOW) !== null).toBe(ok);
  });

  it('counts a ping once and one per peer per 10 s', () => {
    const gate = new PingGate();
    expect(gate.accept(3, ping('me', NOW - 100), 'me', NOW)?.name).toBe('Pat');
    expect(gate.accept(3, ping('me', NOW - 100), 'me', NOW)).toBeNull();
    expect(gate.accept(4, ping('me', NOW - 50), 'me', NOW + 10)).toBeNull();
    expect(gate.accept(5, ping('me', NOW - 50, 'q'), 'me', NOW + 10)).not.toBeNull();
    expect(gate.accept(4, ping('me', NOW + 10_000), 'me', NOW + 10_001)).not.toBeNull();
  });
});

describe('recovery copies', () => {
  it('finds the next free sibling name', async () => {
    const taken = new Set(['notes/a (recovered).md', 'notes/a (recovered 2).md']);
    const tried: string[] = [];
    const name = await freeSiblingName('notes/a.md', async (p) => (tried.push(p), taken.has(p)));
    expect(name).toBe('notes/a (recovered 3).md');
    expect(tried).toHaveLength(3);
    await expect(freeSiblingName('a.md', async () => true)).rejects.toThrow('Could not find a free name');
  });

  it.each([
    ['a/b (2).md', 'a/b.md'],
    ['a/b.md', 'a/b.md'],
    ['a/b (x).md', 'a/b (x).md'],
  ])('copy %s comes from %s', (copy, base) => expect(copyBasePath(copy)).toBe(base));

  it('reads times from stamps', () => {
    expect(stampTime('2026-03-04T05-06-07-089Z-x')).toBe(Date.UTC(2026, 2, 4, 5, 6, 7, 89));
    expect(stampTime('nope')).toBeNull();
  });
});

describe('losing access before the first confirmation', () => {
  it('keeps a copy before undoing, and keeps the edits when no copy can be written', async () => {
    const { keepThenUndo } = await import('../files/recovery');
    const steps: string[] = [];
    const base = {
      text: 'typed', path: 'a.md', hasUnsent: true, stamp: 'S',
      record: (i: { kind: string; detail: string }) => void steps.push(`record ${i.kind} ${i.detail}`),
      undo: () => void steps.push('undo'),
    };
    expect(await keepThenUndo({ ...base, write: async (p, s, t) => void steps.push(`write ${p} ${s} ${t}`) })).toBe(true);
    expect(steps).toEqual(['write a.md S typed', 'record keptLocally .context/trash/S/a.md', 'undo']);
    steps.length = 0;
    expect(await keepThenUndo({ ...base, write: async () => { throw new Error('disk full'); } })).toBe(false);
    expect(steps).toEqual([]);
  });
});

describe('remote carets', async () => {
  const { EditorState } = await import('@codemirror/state');
  const { foldEffect, codeFolding } = await import('@codemirror/language');
  const { remoteCarets } = await import('./remoteCarets');
  it('draws others only, not inside a fold, with safe colours and names, by client id', () => {
    let state = EditorState.create({ doc: 'line one\nline two\nline three', extensions: codeFolding() });
    state = state.update({ effects: foldEffect.of({ from: 8, to: 17 }) }).state;
    const states = new Map<number, Record<string, unknown>>([
      [9, { user: { name: 'Zed', color: '#0f0' }, cursor: { head: 2 } }],
      [1, { user: { name: 'Me' }, cursor: { head: 3 } }],
      [4, { user: { name: 'x'.repeat(80), color: 'red;x:y' }, cursor: { head: 12 } }],
      [5, { user: { name: '', color: '#123' }, cursor: { head: 20 } }],
      [6, { user: { name: 'Gone' }, cursor: { head: 999 } }],
    ]);
    const got = remoteCarets(states, 1, (h) => h as number, state);
    expect(got.map((c) => [c.clientId, c.pos, c.color, c.name.length])).toEqual([[5, 20, '#123', 7], [9, 2, '#0f0', 3]]);
  });

  it("publishes this client's caret so the other copy finds it, and clears it without the focus", async () => {
    const Y = await import('yjs');
    const { publishLocalCaret, yResolver } = await import('./remoteCarets');
    const { EditorSelection } = await import('@codemirror/state');
    const mine = new Y.Doc();
    mine.getText('content').insert(0, 'line one\nline two');
    const theirs = new Y.Doc();
    Y.applyUpdate(theirs, Y.encodeStateAsUpdate(mine));
    const local: Record<string, unknown> = {};
    const aw = { clientID: 1, getStates: () => new Map([[1, local]]), on() {}, off() {}, setLocalStateField: (k: string, v: unknown) => void (local[k] = v) };
    const state = EditorState.create({ doc: 'line one\nline two', selection: EditorSelection.cursor(12) });
    publishLocalCaret(aw, mine.getText('content'), { hasFocus: true, state }, 5);
    expect(local.activity).toEqual({ line: 2, at: 5 });
    // an edit before the caret on their side moves it along
    theirs.getText('content').insert(0, '# ');
    const head = yResolver(theirs.getText('content'))((local.cursor as { head: unknown }).head);
    expect(head).toBe(14);
    publishLocalCaret(aw, mine.getText('content'), { hasFocus: false, state });
    expect(local.cursor).toBeNull();
  });
});

describe('change review', async () => {
  const { lineChangeCounts, countsLabel, nextPending, resolveAll, resolveAllText, reviewHeader, withLiveCopies } = await import('./review');
  const items = [
    { key: 'a', kind: 'keptLocally', path: 'x/a.md', copy: { stamp: 's', relPath: 'x/a.md' }, at: 1 },
    { key: 'b', kind: 'renamedConflict', path: 'b.md', at: 2 },
    { key: 'c', kind: 'keptLocally', path: 'c.md', copy: { stamp: 's', relPath: 'c.md' }, at: 3 },
  ];
  it('counts changed lines', () => {
    expect(countsLabel(lineChangeCounts('a\nb\nc\n', 'a\nB\nc\nd\n'))).toBe('+2 −1 lines');
    expect(countsLabel(lineChangeCounts('same\n', 'same\n'))).toBe('No differences');
  });
  it('moves to the next pending item, wrapping', () => {
    const resolved = new Map([['b', 'skipped' as const]]);
    expect([nextPending(items, resolved, 'a'), nextPending(items, resolved, 'c'), nextPending(items, new Map(items.map((i) => [i.key, 'kept' as const])), 'a')]).toEqual(['c', 'a', null]);
    expect(reviewHeader(items, resolved)).toBe('2 of 3 to review');
  });
  it('"Resolve all" deletes both pending copies and marks every pending item kept, collecting failures', async () => {
    expect(resolveAllText(items, new Map())).toBe('Keep the current version of every pending note. 2 copies in .context/trash will be deleted from this device.');
    const deleted: string[] = [];
    const out = await resolveAll(items, new Map(), async (c) => {
      if (c.relPath === 'c.md') throw new Error('busy');
      deleted.push(c.relPath);
    });
    expect(deleted).toEqual(['x/a.md']);
    expect([...out.resolved.values()]).toEqual(['kept', 'kept', 'kept']);
    expect(out.error).toBe('Some copies could not be deleted. c.md: busy');
  });
  it.each([
    ['listing unknown, nothing deleted', null, [], ['x/a.md', 'c.md']],
    ['listing unknown, one deleted here', null, ['s/c.md'], ['x/a.md']],
    ['listing without one', ['s/x/a.md'], [], ['x/a.md']],
    ['listing has it but deleted here', ['s/x/a.md', 's/c.md'], ['s/x/a.md'], ['c.md']],
  ])('a gone copy is never asked for again: %s', (_, live, deleted, kept) => {
    const out = withLiveCopies(items, live && new Set(live), new Set(deleted));
    expect(out.filter((i) => i.copy).map((i) => i.copy!.relPath)).toEqual(kept);
    expect(out.map((i) => i.key)).toEqual(['a', 'b', 'c']);
  });
});
