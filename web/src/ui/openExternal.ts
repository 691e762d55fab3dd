// Handing vault files to the desktop: the default application or the file
// manager. Files that can run code are never handed over without asking,
// since a vault can hold files that arrived from other people.
import { invoke } from '../ipc';
import { useAppStore } from '../store';
import { testSeam } from '../testSeam';

// Types a default handler may execute (or install) rather than show.
const RUNNABLE = new Set([
  'appimage', 'apk', 'app', 'bash', 'bat', 'bin', 'cmd', 'com', 'command', 'cpl', 'csh', 'deb', 'desktop',
  'dll', 'elf', 'exe', 'fish', 'hta', 'jar', 'js', 'jse', 'ksh', 'lnk', 'mjs', 'msi', 'msp', 'out', 'php',
  'pif', 'pl', 'ps1', 'psm1', 'py', 'pyw', 'rb', 'reg', 'rpm', 'run', 'scr', 'sh', 'so', 'vb', 'vbe', 'vbs',
  'ws', 'wsf', 'zsh', 'snap', 'flatpakref', 'x86_64',
]);

export function isRunnable(path: string): boolean {
  const name = path.split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  // A name without an extension may be a program as well.
  if (dot <= 0) return true;
  return RUNNABLE.has(name.slice(dot + 1).toLowerCase());
}

export const revealLabel = 'Show in file manager';

function absolute(relPath: string): string | null {
  const root = useAppStore.getState().vault?.path;
  if (!root) return null;
  return `${root.replace(/\/+$/, '')}/${relPath.replace(/^\/+/, '')}`;
}

export type RunnableChoice = 'open' | 'reveal' | 'cancel';

// Replaced in tests; in the app a small modal asks.
let askRunnable: (name: string) => Promise<RunnableChoice> = (name) => askWithModal(name);
declare module '../testSeam' {
  interface TestSeams {
    'open externally': { askRunnable(fn: (name: string) => Promise<RunnableChoice>): void };
  }
}
testSeam('open externally', { askRunnable: (fn) => void (askRunnable = fn) });

const openPath = (path: string) => invoke<null>('plugin:opener|open_path', { path });
const revealPath = (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { paths: [path] });

// Opens the file with its default application, falling back to showing it
// in its folder. Resolves true when something was handed to the desktop.
export async function openExternally(relPath: string): Promise<boolean> {
  const abs = absolute(relPath);
  if (!abs) return false;
  if (isRunnable(relPath)) {
    const choice = await askRunnable(relPath.split('/').pop() ?? relPath);
    if (choice === 'cancel') return false;
    if (choice === 'reveal') return revealPath(abs).then(() => true, () => false);
  }
  try {
    await openPath(abs);
    return true;
  } catch (err) {
    console.warn('[open] could not open the file, showing it in its folder', err);
    return revealPath(abs).then(() => true, () => false);
  }
}

// Shows the file in the file manager, falling back to opening it — but a
// runnable file is never opened as a fallback.
export async function revealInFolder(relPath: string): Promise<boolean> {
  const abs = absolute(relPath);
  if (!abs) return false;
  try {
    await revealPath(abs);
    return true;
  } catch (err) {
    console.warn('[open] could not show the file in its folder', err);
    if (isRunnable(relPath)) return false;
    return openPath(abs).then(() => true, () => false);
  }
}

function askWithModal(name: string): Promise<RunnableChoice> {
  return new Promise((resolve) => {
    const backdrop = document.createElement('div');
    backdrop.className = 'backdrop';
    const modal = document.createElement('div');
    modal.className = 'modal';
    modal.setAttribute('role', 'alertdialog');
    modal.setAttribute('aria-label', 'Open this file?');
    const h = document.createElement('h2');
    h.textContent = 'Open this file?';
    const p = document.createElement('p');
    p.className = 'modal-hint';
    p.textContent = `"${name}" can run programs on this computer. Only open it if you trust where it came from.`;
    const row = document.createElement('div');
    row.style.cssText = 'display:flex;gap:8px;justify-content:flex-end';
    const done = (c: RunnableChoice) => {
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      resolve(c);
    };
    const button = (label: string, c: RunnableChoice, primary = false) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = primary ? 'btn btn--primary' : 'btn';
      b.textContent = label;
      b.onclick = () => done(c);
      return b;
    };
    const cancel = button('Cancel', 'cancel', true);
    row.append(cancel, button(revealLabel, 'reveal'), button('Open anyway', 'open'));
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        done('cancel');
      }
    };
    document.addEventListener('keydown', onKey, true);
    backdrop.onclick = (e) => e.target === backdrop && done('cancel');
    modal.append(h, p, row);
    backdrop.append(modal);
    document.body.append(backdrop);
    cancel.focus();
  });
}
