import { readThemeMode, type ThemeMode } from './preferences';

let inForce: ThemeMode | null = null;
let listening = false;

export function applyTheme(mode?: ThemeMode): void {
  if (mode) inForce = mode;
  const m = inForce ?? readThemeMode();
  const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
  const dark = m === 'dark' || (m === 'system' && !!mq?.matches);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  if (mq && !listening) {
    listening = true;
    mq.addEventListener?.('change', () => (inForce ?? readThemeMode()) === 'system' && applyTheme());
  }
}
