import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AsyncButton } from './AsyncButton';
import { nextPanelMode, usePanelHover, type PanelEvent, type PanelMode } from './panelHover';
import { FetchThrottle } from './fetchThrottle';
import { InvitationRows, invitationHint } from './InvitationRows';
import { FacePlaceholder } from './Avatar';
import { makePieces, stepPieces, CONFETTI_COLORS } from './confetti';
import { KEYS, readSeenInvites } from '../../store/preferences';
import { mountHost, unmountHost } from '../../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
  vi.useRealTimers();
});
const render = (node: React.ReactNode) => act(() => root.render(node));
const later = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
const tick = async (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('async button', () => {
  it.each([
    [100, false],
    [300, true],
  ])('an action of %s ms shows the busy indicator: %s', async (ms, shows) => {
    vi.useFakeTimers();
    render(<AsyncButton onClick={() => later(ms)}>Save</AsyncButton>);
    const b = host.querySelector('button')!;
    act(() => b.click());
    expect(b.disabled).toBe(true);
    await tick(139);
    expect(b.classList.contains('is-busy')).toBe(false);
    let seen = false;
    for (let t = 139; t < ms; t += 20) {
      await tick(20);
      seen ||= b.classList.contains('is-busy');
    }
    await tick(50);
    expect(seen).toBe(shows);
    expect(b.classList.contains('is-busy')).toBe(false);
    expect(b.disabled).toBe(false);
  });

  it('confirm shows done for 900 ms; a second click while pending is ignored; errors are swallowed', async () => {
    vi.useFakeTimers();
    const fn = vi.fn(() => later(10));
    render(<AsyncButton primary confirm onClick={fn}>Save</AsyncButton>);
    const b = host.querySelector('button')!;
    act(() => b.click());
    act(() => b.click());
    await tick(20);
    expect(fn).toHaveBeenCalledOnce();
    expect(b.className).toBe('btn btn--primary async-btn is-done');
    // resolved at 10 ms, so done until 910 ms
    await tick(880);
    expect(b.classList.contains('is-done')).toBe(true);
    await tick(20);
    expect(b.classList.contains('is-done')).toBe(false);

    const onError = vi.fn();
    render(<AsyncButton onClick={() => Promise.reject('nope')} onError={onError}>Go</AsyncButton>);
    act(() => host.querySelector('button')!.click());
    await tick(1);
    expect(onError).toHaveBeenCalledWith('nope');
  });
});

describe('panel hover state', () => {
  const table: Record<PanelMode, PanelMode[]> = {
    //        enter     leave-elapsed toggle    pin       close     dismiss-preview
    closed: ['hover', 'closed', 'pinned', 'closed', 'closed', 'closed'],
    hover: ['hover', 'closed', 'pinned', 'pinned', 'closed', 'closed'],
    pinned: ['pinned', 'pinned', 'closed', 'pinned', 'closed', 'pinned'],
  };
  const events: PanelEvent[] = ['enter', 'leave-elapsed', 'toggle', 'pin', 'close', 'dismiss-preview'];
  it.each(Object.entries(table).flatMap(([from, tos]) => events.map((e, i) => [from, e, tos[i]] as const)))(
    '%s + %s → %s', (from, e, to) => expect(nextPanelMode(from as PanelMode, e)).toBe(to),
  );

  it('only mouse pointers open it; leaving closes a preview after 220 ms unless cancelled', () => {
    vi.useFakeTimers();
    let api!: ReturnType<typeof usePanelHover>;
    const Probe = () => {
      api = usePanelHover();
      return null;
    };
    render(<Probe />);
    act(() => api.hoverEnter({ pointerType: 'touch' }));
    expect(api.mode).toBe('closed');
    act(() => api.hoverEnter({ pointerType: 'mouse' }));
    expect(api.mode).toBe('hover');
    act(() => api.hoverLeave());
    act(() => void vi.advanceTimersByTime(200));
    act(() => api.cancelHoverClose());
    act(() => void vi.advanceTimersByTime(100));
    expect(api.mode).toBe('hover');
    act(() => api.hoverLeave());
    act(() => void vi.advanceTimersByTime(220));
    expect(api.mode).toBe('closed');
  });
});

describe('fetch throttle', () => {
  it('refuses the same key within a minute unless forced; another key always runs', () => {
    const t = new FetchThrottle();
    expect(t.shouldFetch('org-a', 0)).toBe(true);
    expect(t.shouldFetch('org-a', 30_000)).toBe(false);
    expect(t.shouldFetch('org-a', 30_000, true)).toBe(true);
    expect(t.shouldFetch('org-b', 31_000)).toBe(true);
    expect(t.shouldFetch('org-a', 32_000)).toBe(true);
    expect(t.shouldFetch('org-a', 92_000)).toBe(true);
    t.reset();
    expect(t.shouldFetch('org-a', 92_001)).toBe(true);
  });
});

describe('invitation rows', () => {
  const invs = [
    { id: 'i1', organizationName: 'Acme', inviterName: 'Dana', role: 'admin' },
    { id: 'i2', organizationName: '', inviterName: 'Lee', role: 'member' },
  ];

  it('marks unseen invitations new once, then remembers them as seen', () => {
    localStorage.setItem(KEYS.invitesSeen, JSON.stringify(['i1']));
    render(<InvitationRows invitations={invs} variant="menu" onAccept={async () => {}} onDecline={async () => {}} />);
    const rows = [...host.querySelectorAll<HTMLElement>('.invite-menu-row')];
    expect(rows.map((r) => r.classList.contains('is-new'))).toEqual([false, true]);
    expect(rows.map((r) => r.title)).toEqual(['Invitation to Acme, from Dana · Admin', 'Invitation to A vault, from Lee']);
    expect(readSeenInvites()).toEqual(['i1', 'i2']);
  });

  it('list rows; a failed decline shows its text and still refreshes', async () => {
    const refreshed = vi.fn();
    render(<InvitationRows invitations={[invs[0]]} variant="list" onAccept={async () => {}}
      onDecline={() => Promise.reject('Invitation not found')} onDeclined={refreshed} />);
    expect(host.querySelector('.invite-hint')!.textContent).toBe('Invited by Dana · Admin');
    const decline = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Decline')!;
    await act(async () => {
      decline.click();
      await later(0);
    });
    expect(refreshed).toHaveBeenCalledOnce();
    expect(host.querySelector('[role="alert"]')!.textContent).toBe('Invitation not found');
    expect(invitationHint({ id: 'x', inviterName: 'Kim', role: 'member' })).toBe('from Kim');
  });
});

describe('faces and confetti', () => {
  it.each([['dana', 'D'], ['', '?'], [null, '?']])('placeholder of %o shows %s', (name, letter) => {
    render(<FacePlaceholder name={name} />);
    const el = host.querySelector('.face-loading')!;
    expect(el.textContent).toBe(letter);
  });

  it('confetti starts above the window within its ranges and ends once every piece is 20 px below', () => {
    const pieces = makePieces(400, 500);
    expect(pieces).toHaveLength(120);
    for (const p of pieces) {
      expect(p.y).toBeLessThanOrEqual(-20);
      expect(p.y).toBeGreaterThanOrEqual(-220);
      expect(Math.abs(p.vx)).toBeLessThanOrEqual(1.5);
      expect(p.vy).toBeGreaterThanOrEqual(2);
      expect(p.size).toBeGreaterThanOrEqual(5);
      expect(p.size).toBeLessThanOrEqual(11);
      expect(CONFETTI_COLORS).toContain(p.color);
    }
    let frames = 0;
    while (stepPieces(pieces, 500)) frames++;
    expect(pieces.every((p) => p.y > 520)).toBe(true);
    expect(frames).toBeGreaterThan(30);
  });
});
