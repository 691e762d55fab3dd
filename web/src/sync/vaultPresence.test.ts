// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { VaultPresence, type VaultViewer } from './vaultPresence';
import { indexViewers, viewersOf } from '../tree/viewers';

function make(mapped: Record<string, string> = {}) {
  const sent: unknown[] = [];
  const published: VaultViewer[][] = [];
  const warned: string[] = [];
  const timers: (() => void)[] = [];
  const p = new VaultPresence({
    me: { id: 'me', name: 'Ada' },
    send: (r) => sent.push(r),
    publish: (l) => published.push(l),
    docIdOf: (path) => mapped[path] ?? null,
    warn: (t) => warned.push(t),
    setTimeout: (fn) => timers.push(fn),
    clearTimeout: () => {},
  });
  return { p, sent, published, warned, timers, mapped };
}
const rec = (userId: string, docId: string | null, name = userId) => ({ userId, docId, name, color: '#000', status: 'online' });

describe('vault presence', () => {
  it('announces the viewed note once per change, hides it when invisible, and warns once for an unmapped path', () => {
    const { p, sent, warned, timers, mapped } = make({ 'a.md': 'd1' });
    p.setViewing('a.md');
    p.setViewing('a.md');
    p.setStatus('invisible');
    p.setViewing('new.md');
    p.setStatus('online');
    p.setStatus('online');
    expect(sent.map((r) => (r as { docId: string | null }).docId)).toEqual(['d1', null, null]);
    expect(warned).toHaveLength(1);
    expect(warned[0]).toContain('"new.md"');
    // the registry maps it: re-checked after the delay
    mapped['new.md'] = 'd2';
    p.mappingChanged();
    p.mappingChanged();
    expect(timers).toHaveLength(1);
    timers[0]();
    expect(sent.at(-1)).toMatchObject({ docId: 'd2', name: 'Ada', status: 'online' });
    p.announce(true);
    expect(sent).toHaveLength(5);
  });

  it("keeps one record per other user, drops the user with no note, ignores this user, and clears", () => {
    const { p, published } = make();
    p.remote(rec('me', 'd1'));
    p.remote(rec('u1', 'd1'));
    p.remote(rec('u1', 'd2'));
    p.remote(rec('u2', 'd2'));
    p.remote(rec('u3', null));
    p.remote(rec('u1', null));
    p.clearRemote();
    p.clearRemote();
    expect(published.map((l) => l.map((v) => `${v.userId}:${v.docId}`))).toEqual([['u1:d1'], ['u1:d2'], ['u1:d2', 'u2:d2'], ['u2:d2'], []]);
  });
});

describe('viewers on tree rows', () => {
  const ix = indexViewers([rec('u1', 'd1', 'Bea'), rec('u2', 'd2', 'Cy'), rec('u3', 'd2', 'Di')] as VaultViewer[], { 'Plans/Q3.md': 'd1', 'Plans/sub/x.md': 'd2', 'top.md': 'd3' });
  it.each<[string, { open: boolean } | null, string[]]>([
    ['plans/q3.md', null, ['Bea']],
    ['Plans', { open: false }, ['Bea', 'Cy', 'Di']],
    ['Plans', { open: true }, []],
    ['Plans/sub', { open: false }, ['Cy', 'Di']],
    ['top.md', null, []],
  ])('%s (%j) shows %j', (path, folder, names) => {
    expect(viewersOf(ix, path, folder).map((v) => v.name)).toEqual(names);
  });
});
