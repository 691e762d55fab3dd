// The tab context menu's entries, as data, so the rules are testable.
export type TabAction = 'close' | 'close-others' | 'close-right' | 'close-all';

export interface TabMenuItem {
  action: TabAction;
  label: string;
  disabled: boolean;
}

export function tabMenuItems(tabs: string[], path: string): TabMenuItem[] {
  const at = tabs.indexOf(path);
  return [
    { action: 'close', label: 'Close', disabled: false },
    { action: 'close-others', label: 'Close others', disabled: tabs.length < 2 },
    { action: 'close-right', label: 'Close tabs to the right', disabled: at < 0 || at === tabs.length - 1 },
    { action: 'close-all', label: 'Close all', disabled: false },
  ];
}

export interface TabOps {
  closeTab(path: string): void;
  closeOtherTabs(path: string): void;
  closeTabsToRight(path: string): void;
  closeAllTabs(): void;
}

export function runTabAction(ops: TabOps, action: TabAction, path: string): void {
  switch (action) {
    case 'close': ops.closeTab(path); break;
    case 'close-others': ops.closeOtherTabs(path); break;
    case 'close-right': ops.closeTabsToRight(path); break;
    case 'close-all': ops.closeAllTabs(); break;
  }
}

export function tabsOf(open: string[], current: string | null): string[] {
  return current && !open.includes(current) ? [...open, current] : open;
}
