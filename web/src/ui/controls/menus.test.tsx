import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ActionMenu, type MenuAction } from './ActionMenu';
import { SelectMenu, placeSelectMenu } from './SelectMenu';
import { FilterChip } from './FilterChip';
import { PathLabel } from './PathLabel';
import { mountHost, unmountHost } from '../../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
});

const render = (node: React.ReactNode) => act(() => root.render(node));
const key = (el: Element | null, k: string) => {
  const ev = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  act(() => void el!.dispatchEvent(ev));
  return ev;
};
const menu = () => document.querySelector<HTMLElement>('[role="menu"]');
const focusedText = () => (document.activeElement as HTMLElement).textContent;

const ROLES = [
  { value: 'viewer', label: 'Viewer', hint: 'Can read' },
  { value: 'member', label: 'Member' },
  { value: 'admin', label: 'Admin', hint: 'Can manage' },
];

describe('SelectMenu', () => {
  it('opens from the keyboard on the selected item, moves cyclically, and Enter picks', () => {
    const onSelect = vi.fn();
    render(<SelectMenu value="member" options={ROLES} onSelect={onSelect} ariaLabel="Role" />);
    const trigger = host.querySelector('button')!;
    expect(trigger.textContent).toBe('Member▾');
    key(trigger, 'Enter');
    expect(menu()!.className).toBe('context-menu role-menu menu-portal');
    expect(focusedText()).toContain('Member');
    key(document.activeElement, 'ArrowDown');
    expect(focusedText()).toContain('Admin');
    key(document.activeElement, 'ArrowDown');
    expect(focusedText()).toContain('Viewer');
    key(document.activeElement, 'ArrowUp');
    key(document.activeElement, 'Enter');
    expect(onSelect).toHaveBeenCalledWith('admin');
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('choosing the current value closes without calling back; the tick marks it', () => {
    const onSelect = vi.fn();
    render(<SelectMenu value="member" options={ROLES} onSelect={onSelect} />);
    act(() => host.querySelector('button')!.click());
    const items = [...menu()!.querySelectorAll('[role="menuitemradio"]')];
    expect(items.map((i) => i.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false']);
    expect(items[1].querySelector('.menu-tick')!.textContent).toBe('✓');
    act(() => (items[1] as HTMLElement).click());
    expect(onSelect).not.toHaveBeenCalled();
    expect(menu()).toBeNull();
  });

  it('Escape closes without reaching outer handlers; a press outside closes', () => {
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    render(<SelectMenu value="x" options={ROLES} onSelect={() => {}} />);
    expect(host.querySelector('button')!.textContent).toBe('x▾');
    key(host.querySelector('button'), 'ArrowDown');
    key(document.activeElement, 'Escape');
    expect(menu()).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    document.removeEventListener('keydown', outer);
    act(() => host.querySelector('button')!.click());
    act(() => void document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(menu()).toBeNull();
  });

  it('clicks inside the menu do not reach the row beneath', () => {
    const row = vi.fn();
    render(<div onClick={row}><SelectMenu value="member" options={ROLES} onSelect={() => {}} /></div>);
    act(() => host.querySelector('button')!.click());
    act(() => (menu()!.querySelectorAll('button')[2] as HTMLElement).click());
    expect(row).not.toHaveBeenCalled();
  });

  const rect = (left: number, top: number, w: number, h: number) =>
    ({ left, top, right: left + w, bottom: top + h, width: w, height: h }) as DOMRect;
  it.each([
    ['room below', rect(100, 100, 80, 24), 'auto', { left: 20, top: 130, maxHeight: 584 }],
    ['flips above near the bottom', rect(100, 500, 80, 24), 'auto', { left: 20, top: 294, maxHeight: 584 }],
    ['clamped when it fits nowhere', rect(100, 300, 80, 24), 'auto', { left: 20, top: 92, maxHeight: 584 }],
    ['down keeps it under the trigger', rect(700, 500, 80, 24), 'down', { left: 632, top: 530, maxHeight: 62 }],
  ] as const)('placement: %s', (_n, trigger, dir, want) => {
    const size = { width: 160, height: _n === 'clamped when it fits nowhere' ? 500 : 200 };
    expect(placeSelectMenu(trigger, size, dir, { width: 800, height: 600 })).toEqual(want);
  });
});

describe('ActionMenu', () => {
  const actions = (log: string[]): MenuAction[] => [
    { key: 'restore', label: 'Restore', onSelect: () => log.push('restore') },
    { key: 'copy', label: 'Copy path', onSelect: () => log.push('copy') },
    { key: 'delete', label: 'Delete', danger: true, separated: true, title: 'Delete this copy', onSelect: () => log.push('delete') },
  ];

  it('renders nothing without actions', () => {
    render(<ActionMenu actions={[]} ariaLabel="More" />);
    expect(host.innerHTML).toBe('');
  });

  it('keyboard: first item focused, Home/End and cyclic arrows, Enter runs after closing', () => {
    const log: string[] = [];
    render(<ActionMenu actions={actions(log)} ariaLabel="Restore or delete this copy" />);
    const trigger = host.querySelector('button')!;
    key(trigger, 'Enter');
    expect(trigger.className).toBe('row-more-btn open');
    expect(focusedText()).toBe('Restore');
    key(document.activeElement, 'End');
    expect(focusedText()).toBe('Delete');
    key(document.activeElement, 'ArrowDown');
    expect(focusedText()).toBe('Restore');
    key(document.activeElement, 'ArrowUp');
    key(document.activeElement, 'Home');
    key(document.activeElement, 'ArrowDown');
    key(document.activeElement, 'Enter');
    expect(log).toEqual(['copy']);
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it.each(['Escape', 'Tab'])('%s closes and returns focus to the trigger', (k) => {
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    render(<ActionMenu actions={actions([])} ariaLabel="More" />);
    const trigger = host.querySelector('button')!;
    key(trigger, 'ArrowDown');
    const ev = key(document.activeElement, k);
    document.removeEventListener('keydown', outer);
    expect(ev.defaultPrevented).toBe(true);
    expect(outer).not.toHaveBeenCalled();
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('items carry their flags; a click opens without moving focus and runs the action', () => {
    const log: string[] = [];
    render(<ActionMenu actions={actions(log)} ariaLabel="More" />);
    act(() => host.querySelector('button')!.click());
    const items = [...menu()!.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    expect(items.map((i) => i.className)).toEqual(['menu-item', 'menu-item', 'menu-item danger menu-sep-item']);
    expect(items[2].title).toBe('Delete this copy');
    expect(menu()!.contains(document.activeElement)).toBe(false);
    act(() => items[2].click());
    expect(log).toEqual(['delete']);
  });

  it('a scroll outside or a window resize closes it', () => {
    render(<ActionMenu actions={actions([])} ariaLabel="More" />);
    act(() => host.querySelector('button')!.click());
    act(() => void menu()!.dispatchEvent(new Event('scroll')));
    expect(menu()).not.toBeNull();
    act(() => void document.dispatchEvent(new Event('scroll')));
    expect(menu()).toBeNull();
    act(() => host.querySelector('button')!.click());
    act(() => void window.dispatchEvent(new Event('resize')));
    expect(menu()).toBeNull();
  });
});

describe('chips and path labels', () => {
  it.each([
    ['a/b.md', 52, 'a/b.md'],
    ['Projects/2026/Quarterly planning/Research notes/Interview-01.md', 52, 'Projects/2026/Quarterly pl…rch notes/Interview-01.md'],
    ['abcdef', 1, '…'],
  ])('PathLabel %s at %s', (path, chars, shown) => {
    render(<PathLabel path={path} chars={chars} />);
    const span = host.querySelector('span')!;
    expect(span.className).toBe('health-path');
    expect(span.title).toBe(path);
    expect(span.textContent).toBe(shown);
    expect(Array.from(span.textContent!).length).toBeLessThanOrEqual(Math.max(1, chars));
  });

  it('FilterChip shows its pressed state and a grouped count', () => {
    const onClick = vi.fn();
    render(<FilterChip active onClick={onClick} count={12345}>Broken links</FilterChip>);
    const b = host.querySelector('button')!;
    expect([b.className, b.getAttribute('aria-pressed')]).toEqual(['health-chip active', 'true']);
    expect(b.querySelector('.health-chip-count')!.textContent).toBe((12345).toLocaleString());
    act(() => b.click());
    expect(onClick).toHaveBeenCalledOnce();
  });
});
