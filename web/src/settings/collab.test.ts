// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { BatchingModeReader, decodeBoardModes, effectiveAccess, readModes, modeText, ReadTimeout, type RulePermission, type Timers } from '../files/access';
import { addChips, chipProblem, invitationLink, inviteNotice, lastActiveText, mayActOn, maySetAccess, type Role } from './members';
import { clientExample, clientName, isConnected, mcpEndpoint, tokenName } from './tokens';

const rules = (o: Record<string, RulePermission[]>) => new Map(Object.entries(o).map(([k, v]) => [k, new Set(v)]));

describe('effective access', () => {
  it.each([
    ['denied above beats edit below', { a: ['denied'], 'a/b': ['edit'] }, 'open', 'a/b/n.md', 'private', 'a'],
    ['readonly rule', { 'a/b': ['readonly'] }, 'open', 'a/b/n.md', 'readonly', 'a/b'],
    ['locked in an open vault', { a: ['locked'] }, 'open', 'a/n.md', 'readonly', 'a'],
    ['locked in a private vault with no grants', { a: ['locked'] }, 'private', 'a/n.md', 'private', null],
    ['locked in a private vault with a view grant elsewhere', { a: ['locked'], z: ['view'] }, 'private', 'a/n.md', 'readonly', 'a'],
    ['open vault', {}, 'open', 'n.md', 'open', null],
    ['edit grant in a read-only vault', { a: ['edit'] }, 'readonly', 'a/n.md', 'open', 'a'],
    ['read-only vault', {}, 'readonly', 'n.md', 'readonly', null],
    ['view grant in a private vault', { a: ['view'] }, 'private', 'a/n.md', 'readonly', 'a'],
    ['private vault', {}, 'private', 'a/n.md', 'private', null],
  ] as const)('%s', (_l, r, vault, path, mode, from) => {
    expect(effectiveAccess(path, rules(r as any), vault)).toEqual({ mode, from });
  });

  it('leaves modes past a short listing unread, never No access', () => {
    expect(readModes(['open', 'bogus'], 4).map(modeText)).toEqual(['Can edit', '—', '—', '—']);
    expect(readModes('evnmx', 7).map(modeText)).toEqual(['Can edit', 'Can view', 'No access', 'Mixed', '—', '—', '—']);
    const { modes, skipped } = decodeBoardModes({ folders: [{ id: 'f1' }, { nope: 1 }], notes: [{ id: 'n1' }, { id: 'n2' }], files: [{ id: 'x1' }], modes: 'evn' });
    expect([...modes]).toEqual([['folder:f1', 'open'], ['note:n1', 'private']]);
    expect(skipped).toBe(1);
  });
});

class FakeTimers implements Timers {
  now = 0;
  private q: { at: number; fn: () => void; id: number }[] = [];
  private n = 0;
  set(fn: () => void, ms: number) { const id = ++this.n; this.q.push({ at: this.now + ms, fn, id }); return id; }
  clear(h: unknown) { this.q = this.q.filter((t) => t.id !== h); }
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      this.q.sort((a, b) => a.at - b.at);
      const t = this.q[0];
      if (!t || t.at > end) break;
      this.q.shift();
      this.now = t.at;
      t.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}
const flush = async () => { for (let i = 0; i < 10; i++) await Promise.resolve(); };
const res = (id: string) => [{ resourceType: 'folder', resourceId: id }];

describe('batching reader', () => {
  it('groups within 30 ms, cuts batches of 200 and runs at most 4 at once', async () => {
    const timers = new FakeTimers();
    let running = 0, peak = 0;
    const gates: (() => void)[] = [];
    const sizes: number[] = [];
    const many = vi.fn(async (_o: string, batch: unknown[][]) => {
      sizes.push(batch.length);
      running++; peak = Math.max(peak, running);
      await new Promise<void>((r) => gates.push(r));
      running--;
      return batch.map(() => 'open');
    });
    const reader = new BatchingModeReader({ many, one: vi.fn() }, timers);
    const reads = Array.from({ length: 1001 }, (_, i) => reader.read('org', res(String(i)), ['u']));
    const other = reader.read('org', res('x'), ['v']);
    await timers.advance(29);
    expect(many).not.toHaveBeenCalled();
    await timers.advance(1);
    expect(many).toHaveBeenCalledTimes(4);
    while (gates.length) { gates.shift()!(); await flush(); }
    expect(await Promise.all([...reads, other])).toHaveLength(1002);
    expect(sizes.sort((a, b) => a - b)).toEqual([1, 1, 200, 200, 200, 200, 200]);
    expect(peak).toBe(4);
  });

  it('switches to single reads after a 404 and times a read out after 5 s', async () => {
    const timers = new FakeTimers();
    const many = vi.fn(async () => { throw Object.assign(new Error('nf'), { status: 404 }); });
    const one = vi.fn(async (_o: string, r: { resourceId: string }[]) => (r[0].resourceId === 'slow' ? new Promise(() => {}) : 'readonly'));
    const reader = new BatchingModeReader({ many, one }, timers);
    const a = reader.read('org', res('a'), ['u']);
    const slow = reader.read('org', res('slow'), ['u']);
    slow.catch(() => {});
    await timers.advance(30);
    await expect(a).resolves.toBe('readonly');
    expect(reader.singleReads).toBe(true);
    const b = reader.read('org', res('b'), ['u']);
    await timers.advance(30);
    await expect(b).resolves.toBe('readonly');
    expect(many).toHaveBeenCalledTimes(1);
    await timers.advance(5_000);
    await expect(slow).rejects.toBeInstanceOf(ReadTimeout);
  });
});

describe('member permissions', () => {
  const me = (role: Role, canManage = true) => ({ userId: 'me', role, canManage });
  it.each([
    ['owner', 'admin', true, true],
    ['owner', 'member', true, true],
    ['admin', 'owner', false, false],
    ['admin', 'admin', false, true],
    ['admin', 'member', true, true],
    ['member', 'member', false, false],
  ] as const)('%s on %s: act %s, set access %s', (mine, theirs, act, access) => {
    const person = { userId: 'p', role: theirs };
    expect([mayActOn(me(mine, mine !== 'member'), person), maySetAccess(me(mine, mine !== 'member'), person)]).toEqual([act, access]);
  });
  it('never acts on oneself but an admin may set their own access', () => {
    expect([mayActOn(me('owner'), { userId: 'me', role: 'owner' }), maySetAccess(me('admin'), { userId: 'me', role: 'admin' })]).toEqual([false, true]);
  });
});

describe('last active', () => {
  const now = Date.parse('2026-01-10T12:00:00Z');
  it.each<[string, { at: string | null; present: boolean; self: boolean; vaultLive: boolean }, string]>([
    ['in the vault', { at: null, present: true, self: false, vaultLive: false }, 'Now'],
    ['the user while synced', { at: null, present: false, self: true, vaultLive: true }, 'Now'],
    ['the user while offline', { at: '2026-01-10T10:30:00Z', present: false, self: true, vaultLive: false }, '1h ago'],
    ['a recent visit', { at: '2026-01-10T11:59:30Z', present: false, self: false, vaultLive: true }, 'Just now'],
    ['no time', { at: null, present: false, self: false, vaultLive: true }, '—'],
  ])('%s', (_n, o, text) => expect(lastActiveText({ ...o, now })).toBe(text));
});

describe('invitations', () => {
  it('turns typed and pasted text into chips without repeats', () => {
    const chips = addChips(['a@x.io'], 'b@x.io; c@x.io, A@X.io  d@x.io');
    expect(chips).toEqual(['a@x.io', 'b@x.io', 'c@x.io', 'd@x.io']);
    expect(addChips([], 'e@x.io; f@x.io; g@x.io')).toHaveLength(3);
  });
  it.each([
    [['a@x.io'], null],
    [['a@x.io', 'nope'], '“nope” isn\'t an email address.'],
    [['a@b@c.d', 'x@y'], '2 entries aren\'t email addresses.'],
  ])('problems of %j', (chips, text) => expect(chipProblem(chips)).toBe(text));

  it.each([
    ['https://s.test/', 'inv_1', 'https://s.test/invite/inv_1'],
    ['https://s.test', 'inv_1', 'https://s.test/invite/inv_1'],
    ['', 'inv_1', null],
    ['https://s.test', '../x', null],
    ['https://s.test', 'a'.repeat(129), null],
  ])('link of %s and %s', (server, id, link) => expect(invitationLink(server, id)).toBe(link));

  it('words each answer', () => {
    const s = 'https://s.test';
    expect(inviteNotice({ email: 'a@x.io', invitationId: 'i1', emailed: true }, s).text).toBe('Invitation emailed to a@x.io.');
    expect(inviteNotice({ email: 'a@x.io', invitationId: 'i1', emailed: false }, s)).toMatchObject({ link: 'https://s.test/invite/i1', failed: false });
    expect(inviteNotice({ email: 'a@x.io', error: 'nope' }, s)).toMatchObject({ text: "Couldn't invite a@x.io (nope).", failed: true });
  });
});

describe('model-client tokens', () => {
  it('never puts the token into the example command', () => {
    const ex = clientExample(mcpEndpoint('https://s.test//'));
    expect(ex).toBe('claude mcp add --transport http context https://s.test/api/mcp \\\n  --header "Authorization: Bearer $ORLA_QUILL_MCP_TOKEN"');
    expect(tokenName('  ')).toBe('MCP token');
  });
  it.each([
    ['claude-code/1.2', 'Claude Code'],
    ['Claude Code 2', 'Claude Code'],
    ['claude-ai', 'Claude'],
    ['Cursor/0.4', 'Cursor'],
    ['node-fetch', 'Node client'],
    ['node', 'Node client'],
    ['Zed editor', 'Zed'],
    ['', 'Unknown client'],
    [null, 'Unknown client'],
  ])('client %j → %s', (c, name) => expect(clientName(c)).toBe(name));
  it('counts a connection used four minutes ago as disconnected', () => {
    expect([isConnected(0, 179_000), isConnected(0, 240_000), isConnected(null, 0)]).toEqual([true, false, false]);
  });
});

describe('access board', async () => {
  const { placeItems, columnRows, applyMove, moveTarget, moveToast, baseMode } = await import('./accessBoard');
  const item = (path: string, kind = 'note') => ({ key: `${kind}:${path}`, kind, path, name: path.split('/').pop()!, depth: path.split('/').length - 1 });
  const items = [item('A', 'folder'), item('A/1.md'), item('A/2.md'), item('A/3.md'), item('B.md')];
  const [A, one] = items;

  it('moves a folder with its notes, and a note back makes the folder mixed, placed by the majority', () => {
    let modes = new Map(items.map((i) => [i.key, 'open' as const])) as Map<string, 'open' | 'readonly' | 'private' | 'mixed'>;
    modes = applyMove(items, modes, A, 'private');
    expect(items.map((i) => modes.get(i.key))).toEqual(['private', 'private', 'private', 'private', 'open']);
    modes = applyMove(items, modes, one, 'open');
    expect(modes.get(A.key)).toBe('mixed');
    const placed = placeItems(items, modes, 'open');
    expect(placed.get(A.key)).toBe('private');
    const open = columnRows(items, placed, 'open');
    expect(open.rows.map((r) => [r.item.path, r.grey])).toEqual([['A', true], ['A/1.md', false], ['B.md', false]]);
    expect(open.count).toBe(2);
  });

  it('breaks a tie towards the earlier column and gives an empty mixed folder the base mode', () => {
    const two = [item('F', 'folder'), item('F/a.md'), item('F/b.md'), item('E', 'folder')];
    const modes = new Map<string, any>([['folder:F', 'mixed'], ['note:F/a.md', 'private'], ['note:F/b.md', 'readonly'], ['folder:E', 'mixed']]);
    const placed = placeItems(two, modes, 'private');
    expect([placed.get('folder:F'), placed.get('folder:E')]).toEqual(['readonly', 'private']);
  });

  it('words moves and edges', () => {
    expect([moveTarget('open', 'left'), moveTarget('open', 'right'), moveTarget('private', 'right')]).toEqual([null, 'readonly', null]);
    expect(moveToast(null, 'Plans', 'private')).toBe('You can no longer open Plans.');
    expect([baseMode(null, 'readonly'), baseMode(null, null), baseMode('open', 'private')]).toEqual(['readonly', 'private', 'open']);
  });
});

describe('member activity trail', async () => {
  const { buildTrail, foldText, activitySummary } = await import('./memberActivity');
  const NOW = new Date(2026, 5, 10, 18).getTime();
  const edit = (h: number, note: string) => ({ type: 'edited', at: new Date(2026, 5, 10, h).getTime(), note });
  it('folds four edits of a day into one entry, but not three', () => {
    const four = buildTrail([edit(9, 'a'), edit(10, 'b'), edit(11, 'c'), edit(12, 'd')], NOW);
    expect(four).toHaveLength(1);
    expect(four[0].label).toBe('Today');
    expect(four[0].entries.map((e) => e.kind)).toEqual(['fold']);
    expect(foldText(four[0].entries[0], true, 'Ann')).toBe('You edited 4 notes — d, c, b and 1 more');
    const three = buildTrail([edit(9, 'a'), edit(10, 'b'), edit(11, 'c')], NOW);
    expect(three[0].entries.map((e) => e.kind)).toEqual(['single', 'single', 'single']);
  });
  it('sums up the trail', () => {
    expect(activitySummary([edit(9, 'a'), { type: 'created', at: 1 }], NOW - 3 * 86_400_000, NOW, true)).toBe('Active for 3 days · 1 edit · 1 note created in the last 50 events');
    expect(activitySummary([], NOW - 1000, NOW, false)).toBe('Joined today · 0 edits · 0 notes created');
  });
});
