import { describe, expect, it, vi } from 'vitest';
import { buildSwitcherRows, rowLine, shortVaultPath, type RowInput } from './switcherRows';
import { nextPanelMode as panelTransition, type PanelEvent as PanelAction, type PanelMode } from '../ui/controls/panelHover';
import { vaultDigitFor } from '../ui/shortcuts';
import { vaultIconFor } from './VaultTile';

const recent = (name: string, openedAt: number) => ({ path: `/home/u/Vaults/${name}`, name, openedAt });
const base = (over: Partial<RowInput> = {}): RowInput => ({
  recents: [], stamps: new Map(), signedIn: false, orgs: [], knownOrgIds: [], orgVaults: {}, openPath: null, ...over,
});
const allPlain = (rs: { path: string }[]) => new Map(rs.map((r) => [r.path, null]));

describe('switcher rows', () => {
  const six = ['Alpha', 'bravo', 'Charlie', 'Delta', 'Écho', 'Foxtrot'].map((n, i) => recent(n, 1000 - i * 10));

  it('six local vaults and two organisations: four rows, the open vault among them, shown by name', () => {
    const team = recent('TeamFolder', 2000);
    const recents = [...six, team];
    const rows = buildSwitcherRows(base({
      recents, stamps: allPlain(recents), signedIn: true, openPath: six[5].path,
      orgs: [{ id: 'o1', name: 'Team' }, { id: 'o2', name: 'Acme' }], orgVaults: { o1: team.path },
    }));
    expect(rows.map((r) => r.key)).toEqual(['local:/home/u/Vaults/Alpha', 'local:/home/u/Vaults/bravo', 'local:/home/u/Vaults/Foxtrot', 'org:o1']);
    expect(rows.find((r) => r.current)?.name).toBe('Foxtrot');
    expect(rows.map(rowLine)).toEqual(['Local', 'Local', 'Local', 'Synced']);
  });

  it('a synced vault without a folder here says so', () => {
    const rows = buildSwitcherRows(base({ signedIn: true, orgs: [{ id: 'o2', name: 'Acme' }] }));
    expect(rows.map(rowLine)).toEqual(['Synced · not on this device yet']);
  });

  it('orders current, then newest, then name before the cut; then by name ignoring case and accents', () => {
    const rows = buildSwitcherRows(base({ recents: six, stamps: allPlain(six), openPath: six[4].path }));
    expect(rows.map((r) => r.name)).toEqual(['Alpha', 'bravo', 'Charlie', 'Écho']);
  });

  it.each([
    ['stamped by an organisation the user left', { organizationId: 'gone' }, false],
    ['stamped by an organisation the user is in', { organizationId: 'o1' }, false],
    ['stamp without organisation', { organizationId: null }, true],
    ['no stamp (or an error)', null, true],
    ['stamp not answered yet', undefined, false],
  ])('a recent folder %s listed: %s', (_, stamp, listed) => {
    const r = recent('Old', 5);
    const stamps = new Map(stamp === undefined ? [] : [[r.path, stamp as never]]);
    const rows = buildSwitcherRows(base({ recents: [r], stamps, signedIn: true, orgs: [{ id: 'o1', name: 'Team' }] }));
    expect(rows.some((x) => x.kind === 'local')).toBe(listed);
  });

  it('the open folder stays unclassified; an organisation folder is no local row, signed out too', () => {
    const open = recent('Open', 1);
    const team = recent('Team', 9);
    const rows = buildSwitcherRows(base({
      recents: [open, team], stamps: new Map([[team.path, null]]), openPath: open.path,
      knownOrgIds: ['o1'], orgVaults: { o1: team.path },
    }));
    expect(rows.map((r) => [r.name, r.current])).toEqual([['Open', true]]);
  });

  it('a synced row whose folder is open is current, and its folder time orders it', () => {
    const team = recent('TeamFolder', 77);
    const rows = buildSwitcherRows(base({
      recents: [team], stamps: allPlain([team]), signedIn: true, orgs: [{ id: 'o1', name: 'Team' }],
      orgVaults: { o1: team.path + '/' }, openPath: team.path,
    }));
    expect(rows).toEqual([{ kind: 'synced', key: 'org:o1', orgId: 'o1', name: 'Team', current: true, openedAt: 77, onDevice: true }]);
  });
});

const k = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}, code?: string) => ({
  key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
});

describe('Ctrl+1..9', () => {
  it.each([
    [k('1', { ctrlKey: true }), 'linux', 0], [k('9', { ctrlKey: true }), 'windows', 8], [k('0', { ctrlKey: true }), 'linux', null],
    [k('1', { metaKey: true }), 'macos', 0], [k('1', { ctrlKey: true }), 'macos', null], [k('1', { metaKey: true }), 'linux', null],
    [k('1', { ctrlKey: true, metaKey: true }), 'macos', null], [k('1', { ctrlKey: true, shiftKey: true }), 'linux', null],
    [k('1', { ctrlKey: true, altKey: true }), 'windows', null], [k('1'), 'linux', null], [k('a', { ctrlKey: true }), 'linux', null],
    [k('&', { ctrlKey: true }, 'Digit1'), 'linux', 0], [k('1', { ctrlKey: true }, 'Numpad1'), 'linux', 0],
  ])('%o on %s → row %s', (e, platform, want) => expect(vaultDigitFor(e, platform)).toBe(want));
});

describe('panel hover state', () => {
  const actions: PanelAction[] = ['enter', 'leave-elapsed', 'toggle', 'pin', 'close', 'dismiss-preview'];
  it.each([
    ['closed', ['hover', 'closed', 'pinned', 'closed', 'closed', 'closed']],
    ['hover', ['hover', 'closed', 'pinned', 'pinned', 'closed', 'closed']],
    ['pinned', ['pinned', 'pinned', 'closed', 'pinned', 'closed', 'pinned']],
  ] as [PanelMode, PanelMode[]][])('from %s', (from, to) => {
    expect(actions.map((a) => panelTransition(from, a))).toEqual(to);
  });
});

describe('vault tile icon and path line', () => {
  it('a vault without an icon shows the same derived preset every time', () => {
    localStorage.clear();
    const a = vaultIconFor({ path: '/home/u/Vaults/Plain' });
    expect(a.kind).toBe('preset');
    expect(vaultIconFor({ path: '/home/u/Vaults/Plain' })).toEqual(a);
  });
  it.each([
    ['preset:star:teal', { kind: 'preset', icon: 'star', color: 'teal' }],
    ['preset:star:none', { kind: 'preset', icon: 'star', color: 'none' }],
    ['preset:star:chartreuse', null],
    ['preset:rocket:teal', null],
  ])('stored %s', (value, want) => {
    localStorage.setItem('context.vaultIcon:/v/X', value);
    const got = vaultIconFor({ path: '/v/X' });
    localStorage.clear();
    expect(got).toEqual(want ?? vaultIconFor({ path: '/v/X' }));
  });
  it.each([
    ['/home/ana/Notes', '~/Notes'], ['/Users/ana/Documents/V', '~/Documents/V'], ['C:\\Users\\ana\\V', '~\\V'],
    ['C:/Users/ana/V', '~/V'], ['/home/ana', '~'], ['/homeless/x', '/homeless/x'], ['/srv/vaults/V', '/srv/vaults/V'],
  ])('%s reads %s', (p, want) => expect(shortVaultPath(p)).toBe(want));
});

describe('panel hover timing', () => {
  it('a mouse hover previews and closes 220 ms after leaving unless the pointer comes back; touch does nothing; a pin stays', async () => {
    const { act } = await import('react');
    const { createRoot } = await import('react-dom/client');
    const { createElement } = await import('react');
    const { usePanelHover } = await import('../ui/controls/panelHover');
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    vi.useFakeTimers();
    let p!: ReturnType<typeof usePanelHover>;
    const Probe = () => {
      p = usePanelHover();
      return null;
    };
    const root = createRoot(document.createElement('div'));
    act(() => root.render(createElement(Probe)));
    const step = (fn: () => void, ms = 0) => act(() => {
      fn();
      vi.advanceTimersByTime(ms);
    });
    step(() => p.hoverEnter({ pointerType: 'touch' }));
    expect(p.mode).toBe('closed');
    step(() => p.hoverEnter({ pointerType: 'mouse' }));
    expect(p.mode).toBe('hover');
    step(() => p.hoverLeave(), 200);
    step(() => p.hoverEnter({ pointerType: 'mouse' }), 100);
    expect(p.mode).toBe('hover');
    step(() => p.hoverLeave(), 219);
    expect(p.mode).toBe('hover');
    step(() => {}, 1);
    expect(p.mode).toBe('closed');
    step(() => p.hoverEnter({ pointerType: 'mouse' }));
    step(() => p.pin());
    step(() => p.hoverLeave(), 1000);
    expect(p.mode).toBe('pinned');
    act(() => root.unmount());
    vi.useRealTimers();
  });
});
