// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { ShareModel, addableMembers, shareMembers, syncedCount, type ShareDeps } from './share';
import { ShareDialog, type ShareFiles } from './ShareDialog';
import { toolsProject } from './Composer';
import { SH } from './texts';
import type { TarnelGrant } from './records';

const grant = (id: string, user: string, permission: 'view' | 'edit' = 'view'): TarnelGrant =>
  ({ id, resourceType: 'project', resourceId: 'p1', principalUserId: user, permission });
const rawMembers = [
  { userId: 'me', user: { id: 'me', name: 'Ada', email: 'ada@x' } },
  { userId: 'u2', user: { id: 'u2', name: 'Bob', email: 'bob@x' } },
  { userId: 'u3', user: null },
  { userId: 'u4', user: { id: 'u4', name: '', email: 'cy@x' } },
];

function fakeDeps(over: Partial<ShareDeps> = {}) {
  let stored: TarnelGrant[] = [grant('g1', 'u2')];
  const deps = {
    checkSession: vi.fn(() => {}),
    grants: vi.fn(async () => stored),
    members: vi.fn(async () => rawMembers),
    grant: vi.fn(async (_k, _id, user: string, permission: 'view' | 'edit') => {
      stored = [...stored.filter((g) => g.principalUserId !== user), grant(`g-${user}`, user, permission)];
    }),
    revoke: vi.fn(async (id: string) => {
      stored = stored.filter((g) => g.id !== id);
    }),
    ...over,
  } satisfies ShareDeps;
  return deps;
}

describe('share model', () => {
  it('leaves out members without a user and offers only the others without a grant', () => {
    const members = shareMembers(rawMembers);
    expect(members.map((m) => m.userId)).toEqual(['me', 'u2', 'u4']);
    expect(addableMembers(members, [grant('g1', 'u2')], 'me').map((m) => m.userId)).toEqual(['u4']);
  });

  it.each([
    ['grants refused', { grants: async () => { throw new Error('Der Zugriff auf diesen Bereich ist nicht mehr verfügbar.'); } }, false, 'Der Zugriff auf diesen Bereich ist nicht mehr verfügbar.'],
    ['members refused', { members: async () => { throw new Error('kaputt'); } }, true, 'kaputt'],
    ['both refused', { grants: async () => { throw new Error('eins'); }, members: async () => { throw new Error('zwei'); } }, false, 'eins'],
    ['session changed', { checkSession: () => { throw new Error('Die Sitzung wurde inzwischen gewechselt.'); } }, false, 'Die Sitzung wurde inzwischen gewechselt.'],
  ] as const)('opening: %s', async (_name, over, canManage, error) => {
    const m = new ShareModel(fakeDeps(over as Partial<ShareDeps>), 'project', 'p1', 'o1');
    await m.open();
    expect(m.state.canManage).toBe(canManage);
    expect(m.state.error).toBe(error);
  });

  it('reloads the grants after every change and never sends one past a changed session', async () => {
    let changed = false;
    const deps = fakeDeps({ checkSession: () => { if (changed) throw new Error('Die Sitzung wurde inzwischen gewechselt.'); } });
    const m = new ShareModel(deps, 'project', 'p1', 'o1');
    const afterCheck = vi.fn();
    await m.open(afterCheck);
    expect(afterCheck).toHaveBeenCalledOnce();
    await m.add('u4', 'view');
    expect(m.state.grants.map((g) => [g.principalUserId, g.permission])).toEqual([['u2', 'view'], ['u4', 'view']]);
    await m.setPermission(m.state.grants[1]!, 'edit');
    expect(m.state.grants[1]!.permission).toBe('edit');
    await m.remove(m.state.grants[0]!);
    expect(m.state.grants.map((g) => g.principalUserId)).toEqual(['u4']);
    expect(deps.grants).toHaveBeenCalledTimes(4);

    changed = true;
    await m.add('u2', 'edit');
    expect(deps.grant).toHaveBeenCalledTimes(2);
    expect(m.state).toMatchObject({ busy: false, error: 'Die Sitzung wurde inzwischen gewechselt.' });
  });

  it.each([
    ['a failure without text', async () => { throw new Error(''); }, SH.saveFailed],
    ['a long failure', async () => { throw new Error('x'.repeat(900)); }, 'x'.repeat(500)],
  ])('shows %s as its fixed or cut text', async (_n, fail, text) => {
    const m = new ShareModel(fakeDeps({ grant: fail }), 'chat', 'c1', 'o1');
    await m.open();
    await m.add('u4', 'view');
    expect(m.state.error).toBe(text);
  });

  it('refuses changes it may not manage', async () => {
    const deps = fakeDeps({ grants: async () => { throw new Error('nein'); } });
    const m = new ShareModel(deps, 'chat', 'c1', 'o1');
    await m.open();
    await m.remove(grant('g1', 'u2'));
    expect(deps.revoke).not.toHaveBeenCalled();
    expect(m.state.error).toBe(SH.notManageable);
  });

  it.each([[null, 'Dateianzahl nicht verfügbar'], [1, '1 synchronisierte Datei'], [0, '0 synchronisierte Dateien'], [1234, '1.234 synchronisierte Dateien']] as const)(
    'counts %s files', (n, text) => expect(syncedCount(n)).toBe(text));
});

describe('share dialog', () => {
  const files: ShareFiles = { selected: true, root: '/home/ada/p', enabled: true, count: 3, setEnabled: async () => {} };
  it.each([['project', true], ['chat', false]] as const)('the %s dialog shows the project files: %s', (kind, shown) => {
    const m = new ShareModel(fakeDeps(), kind, 'x', 'o1');
    const html = renderToStaticMarkup(<ShareDialog model={m} title="Alpha" selfId="me" files={files} onClose={() => {}} />);
    expect(html).toContain(kind === 'project' ? 'Projekt teilen: Alpha' : 'Chat teilen: Alpha');
    expect(html.includes(SH.syncSwitch)).toBe(shown);
    expect(html.includes(SH.filesHint)).toBe(shown);
  });
});

describe('working mode', () => {
  it.each([
    ['chat', 'p1', 'p1', null],
    ['tools', 'p1', 'p1', 'p1'],
    ['tools', null, 'p1', null],
    ['tools', 'p1', 'p2', null],
    ['tools', 'p1', null, null],
  ] as const)('%s with folder of %s for a chat in %s uses %s', (mode, bound, chatProject, used) => {
    expect(toolsProject(mode, bound, chatProject)).toBe(used);
  });
});
