// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import * as Y from 'yjs';
import { noteAwareness } from '../editor/noteAwareness';
import { openLiveNote } from './liveNote';

const fakeSession = () => ({ status: 'connecting' as const, readOnly: false, awareness: { clientID: 7, setLocalStateField: vi.fn() }, destroy: vi.fn() });

describe('openLiveNote', () => {
  it.each([
    ['mapped', 'doc-1', 1],
    ['unmapped', null, 0],
  ])('%s note', (_n, docId, connects) => {
    const s = fakeSession();
    const connect = vi.fn(() => s);
    const doc = new Y.Doc();
    const user = { id: 'u1', name: 'Ada', color: '#112233' };
    const a = openLiveNote({ path: 'A.md', doc, docIdOf: () => docId, connect, user });
    expect(connect).toHaveBeenCalledTimes(connects);
    if (!docId) {
      expect(a).toMatchObject({ sync: null, readOnly: false, status: 'offline', awareness: null });
      return;
    }
    expect(connect.mock.calls[0].slice(0, 2)).toEqual(['doc-1', doc]);
    expect(noteAwareness('a.md')).toBe(s.awareness);
    expect(s.awareness.setLocalStateField).toHaveBeenCalledWith('user', user);
    a.close();
    a.close();
    expect(s.destroy).toHaveBeenCalledTimes(1);
    expect(noteAwareness('A.md')).toBeNull();
  });

  it('stops reporting states once closed', () => {
    let report: (s: 'synced') => void = () => {};
    const onStatus = vi.fn();
    const a = openLiveNote({
      path: 'B.md', doc: new Y.Doc(), docIdOf: () => 'd', onStatus,
      connect: (_id, _d, on) => ((report = on), fakeSession()),
    });
    report('synced');
    a.close();
    report('synced');
    expect(onStatus).toHaveBeenCalledTimes(1);
  });
});
