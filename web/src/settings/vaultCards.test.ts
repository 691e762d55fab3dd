// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildCards, cardBadge, classifyFolder, type CardInput, type FolderClass } from './vaultCards';

const rec = (path: string, openedAt = 1) => ({ path, name: path.slice(1), openedAt });

function input(signedIn: boolean, stamps: Record<string, string | null>, over: Partial<CardInput> = {}): CardInput {
  const userOrgs = signedIn ? (over.organizations ?? []).map((o) => o.id) : [];
  const classes: Record<string, FolderClass> = {};
  for (const [p, org] of Object.entries(stamps)) classes[p] = classifyFolder(org, userOrgs);
  return { recents: Object.keys(stamps).map((p) => rec(p)), stamps, classes, signedIn, organizations: [], orgVaults: {}, ...over };
}
const summary = (i: CardInput) => buildCards(i)?.map((c) => `${c.key}|${c.path ?? '-'}|${cardBadge(c)}`);

describe('picker cards', () => {
  it.each([
    [null, ['o1'], 'local'], ['o1', ['o1'], 'member'], ['o9', ['o1'], 'foreign'], ['o1', [], 'foreign'],
  ])('a stamp of %s for organisations %o is %s', (stamp, orgs, want) => expect(classifyFolder(stamp, orgs)).toBe(want));
  it('counts an organisation known to have stopped syncing as local', () =>
    expect(classifyFolder('o9', ['o1'], new Set(['o9']))).toBe('local'));

  it.each([
    ['signed out: only plain local folders', input(false, { '/a': null, '/b': 'o1' }), ['/a|/a|Local']],
    ['signed in: another account\'s folder is left out', input(true, { '/a': null, '/b': 'o9' }, { organizations: [{ id: 'o1', name: 'Team' }] }),
      ['org:o1|-|Remote', '/a|/a|Local']],
    ['signed in: a member folder becomes the organisation\'s card', input(true, { '/a': null, '/t': 'o1' }, { organizations: [{ id: 'o1', name: 'Team' }] }),
      ['org:o1|/t|Synced', '/a|/a|Local']],
    ['signed in: the bound folder wins over a stamped recent', input(true, { '/t': 'o1' }, { organizations: [{ id: 'o1', name: 'Team' }], orgVaults: { o1: '/bound' } }),
      ['org:o1|/bound|Synced', '/t|/t|Synced']],
    ['signed in: a bound folder of another account is not used', input(true, { '/x': 'o9' }, { organizations: [{ id: 'o1', name: 'Team' }], orgVaults: { o1: '/x' } }),
      ['org:o1|-|Remote']],
  ])('%s', (_n, i, want) => expect(summary(i)).toEqual(want));

  it('waits until every folder is classified', () => {
    const i = input(false, { '/a': null, '/b': null });
    delete i.classes['/b'];
    expect(buildCards(i)).toBeNull();
  });
});
