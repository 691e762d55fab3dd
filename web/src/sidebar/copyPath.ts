import * as cmd from '../ipc';

// The back end's clipboard first, then the web clipboard, then a hidden field.
export async function copyText(text: string): Promise<void> {
  try {
    await cmd.clipboardWrite(text);
    return;
  } catch {
    /* next way */
  }
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    /* next way */
  }
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.setAttribute('readonly', '');
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } finally {
    ta.remove();
  }
  if (!ok) throw new Error('copy failed');
}
