// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildLockMap, lockedForEditing, lockOf, readLockLists } from './locks';

const paths = ['a', 'a/x.md', 'a/b', 'a/b/y.md', 'c.md'];
const ids: Record<string, string> = { f1: 'a', f2: 'a/b', n1: 'a/x.md', n2: 'c.md', n3: 'a/b/y.md' };
const share = (id: string, resourceType: string, resourceId: string, principalType: string, principalId: string, permission = 'locked') =>
  ({ id, resource_type: resourceType, resourceId, principalType, principal_id: principalId, permission });
const map = (raw: unknown[]) => {
  const l = readLockLists(raw);
  return { l, m: buildLockMap({ ...l, paths, pathOf: (_t, id) => ids[id] ?? null, userId: 'me', orgId: 'org' }) };
};

describe('lock map', () => {
  it('sorts shares, skipping bad records', () => {
    const { l } = map([share('1', 'folder', 'f1', 'user', 'me', 'readonly'), share('2', 'note', 'n1', 'user', 'me', 'denied'), share('3', 'folder', 'f2', 'user', 'me', 'edit'), null, { id: 5 }, share('6', 'note', 'n1', 'user', 'me', 'weird')]);
    expect([l.locks.map((s) => s.permission), l.denies.length, l.lifts.length, l.skipped]).toEqual([['locked'], 1, 1, 3]);
  });

  it('marks a vault lock everywhere but under lifted items', () => {
    const { m } = map([share('v', 'vault', 'vault1', 'organization', 'org'), share('l', 'folder', 'f2', 'organization', 'org', 'edit')]);
    expect(paths.map((p) => lockOf(m, p) ?? '-')).toEqual(['vault', 'vault', '-', '-', 'vault']);
  });

  it.each([
    [[['folder', 'f1', 'organization', 'org']], 'a/b/y.md', 'all'],
    [[['folder', 'f1', 'user', 'me']], 'a/x.md', 'you'],
    [[['note', 'n1', 'user', 'someone']], 'a/x.md', 'member'],
    [[['note', 'n1', 'user', 'someone'], ['note', 'n1', 'user', 'me']], 'a/x.md', 'you'],
    [[['folder', 'f2', 'user', 'someone'], ['folder', 'f1', 'organization', 'org']], 'a/b/y.md', 'all'],
    [[['vault', 'v', 'organization', 'org'], ['note', 'n2', 'user', 'me']], 'c.md', 'vault'],
    [[['vault', 'v', 'organization', 'org'], ['note', 'n2', 'organization', 'org']], 'c.md', 'all'],
  ])('precedence %j at %s → %s', (locks, path, want) => {
    const { m } = map(locks.map(([t, id, pt, pid], i) => share(String(i), t, id, pt, pid)));
    expect(lockOf(m, path)).toBe(want);
    expect(lockedForEditing(m, path)).toBe(true);
  });

  it('leaves unlocked paths editable', () => {
    const { m } = map([share('1', 'folder', 'f2', 'user', 'someone')]);
    expect([lockedForEditing(m, 'a/x.md'), lockedForEditing(m, 'a/b/y.md')]).toEqual([false, true]);
  });
});
