import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../testing/harness';

const sent: unknown[][] = [];
let failPin = false;
vi.mock('../server', async (orig) => {
  const api = {
      patchVaultAppearance: async (o: string, body: unknown) => (sent.push(['patch', o, body]), { settings: { homeDocId: (body as { homeDocId: string }).homeDocId } }),
      toggleVaultPin: async (o: string, pin: unknown) => {
        sent.push(['pin', o, pin]);
        if (failPin) throw new Error('refused');
        return { settings: { pinnedItems: [pin] } };
      },
      listVaultLocks: async () => [
        { id: 's1', resourceType: 'folder', resourceId: 'F', principalType: 'user', principalId: 'me', permission: 'readonly' },
        { id: 's2', resourceType: 'note', resourceId: 'D', principalType: 'organization', principalId: 'o1', permission: 'locked' },
        'junk',
      ],
  };
  return { ...(await orig<typeof import('../server')>()), sessionManager: () => ({ api }) };
});
const { useAppStore } = await import('./appStore');

beforeEach(() => {
  sent.length = 0;
  failPin = false;
  installBridge(async () => null);
  useAppStore.setState({
    vault: { path: '/v', name: 'v', epoch: 1 }, syncEnabled: true, session: { user: { id: 'me' }, activeOrganizationId: 'o1' } as never,
    titles: { 'a.md': { path: 'a.md', id: 'D', title: 'a' } as never },
    tree: [{ path: 'Docs', name: 'Docs', isDir: true, serverId: 'F', children: [] }] as never,
    vaultAppearance: { pinnedItems: [] },
  });
});

describe('collaboration store actions', () => {
  it('sets the vault Home by document id', async () => {
    await useAppStore.getState().setHome('a.md', 'vault');
    expect(sent).toEqual([['patch', 'o1', { homeDocId: 'D' }]]);
    expect(useAppStore.getState().vaultAppearance?.homeDocId).toBe('D');
  });

  it('shows a vault pin at once and puts the list back when the server refuses', async () => {
    failPin = true;
    const pin = { kind: 'folder' as const, path: 'Docs' };
    const p = useAppStore.getState().toggleVaultPin(pin);
    expect(useAppStore.getState().vaultAppearance?.pinnedItems).toEqual([pin]);
    await expect(p).rejects.toThrow('refused');
    expect(useAppStore.getState().vaultAppearance?.pinnedItems).toEqual([]);
  });

  it('maps the vault locks onto tree paths and counts the unreadable record', async () => {
    await useAppStore.getState().refreshLocks();
    const s = useAppStore.getState();
    expect([...s.lockMap]).toEqual([['Docs', 'you'], ['a.md', 'all']]);
    expect(s.listErrors.locks).toBe(1);
  });
});

describe('access board loading', () => {
  it('falls back to the plain tree when the server has no board, and caches per person', async () => {
    const { sessionManager } = await import('../server');
    const api = sessionManager().api as unknown as Record<string, unknown>;
    let boards = 0;
    let trees = 0;
    api.getAccessBoard = async () => (boards++, null);
    api.listAccessTree = async () => (trees++, { folders: [{ id: 'f' }], notes: [], files: [] });
    const a = await useAppStore.getState().loadAccessBoard('u1');
    const b = await useAppStore.getState().loadAccessBoard('u1');
    await useAppStore.getState().loadAccessBoard('u2');
    expect(a).toBe(b);
    expect([boards, trees]).toEqual([1, 2]);
  });

  it("asks the vault routes by the server's vault id, not the organisation's", async () => {
    const { sessionManager } = await import('../server');
    const { provideCoordinator, localCoordinator } = await import('../sync');
    const api = sessionManager().api as unknown as Record<string, unknown>;
    const asked: string[] = [];
    api.getAccessBoard = async (v: string) => (asked.push(v), { folders: [], notes: [], files: [], modes: '', complete: true });
    api.listVaultLocks = async (v: string) => (asked.push(v), []);
    provideCoordinator(() => ({ ...localCoordinator, serverVaultId: () => 'V9' }));
    useAppStore.getState().clearAccessBoardCaches();
    await useAppStore.getState().loadAccessBoard('u3');
    await useAppStore.getState().refreshLocks();
    provideCoordinator(() => localCoordinator);
    expect(asked).toEqual(['V9', 'V9']);
  });
});
