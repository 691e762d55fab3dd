// Keys typed while the page switches to another note. Until the editor that
// holds the note is mounted they would land on the focused tree row, the tab,
// the page, or the previous note's editor; they are kept here instead and
// typed into the note once its editor is up (see typePendingKeys).
export interface PendingKey {
  key: string;
  code: string;
  shiftKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

/** Longest wait for the note's editor; keys typed later go where the focus is. */
const MOUNT_WAIT_MS = 60_000;

// undefined: no switch under way; null: a note is on its way whose path is not known yet (being created).
let target: string | null | undefined;
let keys: PendingKey[] = [];
let giveUp: ReturnType<typeof setTimeout> | null = null;
let listening = false;

/** The editor mounted last, which types kept keys into its note. */
export interface KeyHolder {
  path: string;
  /** Types the keys into the note; false when the editor is gone. */
  type(keys: PendingKey[]): boolean;
  focus(): void;
}
// Weak: a closed editor's note must not stay in memory for this. The holder lives as long as its editor.
let holder: WeakRef<KeyHolder> | null = null;

/** A key that types into a note: text, Enter or Backspace; shortcuts stay shortcuts. */
export function typesText(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'isComposing'>): boolean {
  if (e.isComposing || e.metaKey) return false;
  // Ctrl and Alt together are AltGr on Windows keyboards, which types text.
  const plain = !e.ctrlKey && !e.altKey;
  if (e.key === 'Enter' || e.key === 'Backspace') return plain;
  return [...e.key].length === 1 && (plain || (e.ctrlKey && e.altKey));
}

/** A field other than a note's editor, which the user went to and which takes its own keys. */
export function ownField(t: EventTarget | null): boolean {
  const el = t instanceof Element ? t : null;
  if (!el || el.closest('.note-editor')) return false;
  return el.matches('input, textarea, select') || (el as HTMLElement).isContentEditable;
}

/** Inside the editor that already holds the switched-to note (a note opened again). */
function inHeldNote(t: EventTarget | null): boolean {
  const h = holder?.deref();
  return !!h && h.path === target && t instanceof Element && t.closest('.note-editor')?.getAttribute('data-path') === target;
}

function onKeyDown(e: KeyboardEvent) {
  if (target === undefined || e.defaultPrevented || !typesText(e) || ownField(e.target) || inHeldNote(e.target)) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  keys.push({ key: e.key, code: e.code, shiftKey: e.shiftKey, altKey: e.altKey, ctrlKey: e.ctrlKey, metaKey: e.metaKey });
}

function stop() {
  target = undefined;
  keys = [];
  if (giveUp) clearTimeout(giveUp);
  giveUp = null;
}

/**
 * A switch to the note at `path` begins (null: a new note whose path comes
 * later). Keys typed for a note that is no longer coming are dropped: they
 * never go into another note.
 */
export function beginNoteSwitch(path: string | null) {
  if (typeof window === 'undefined') return;
  if (!listening) {
    window.addEventListener('keydown', onKeyDown, true);
    listening = true;
  }
  if (target !== null && target !== path) keys = [];
  target = path;
  if (giveUp) clearTimeout(giveUp);
  giveUp = setTimeout(stop, MOUNT_WAIT_MS);
  // The previous note's editor keeps the keyboard otherwise (a switch by a shortcut typed in it).
  const active = document.activeElement;
  const editor = active?.closest('.note-editor');
  if (editor && (path === null || editor.getAttribute('data-path') !== path)) (active as HTMLElement).blur();
}

/** Whether a text note is shown in the note editor: one of its kinds, with a document id. */
export const opensInEditor = (path: string, hasDocId: boolean) => hasDocId && /\.(md|markdown|mdx|txt)$/i.test(path);

/**
 * The store's open of `path` is over: when no editor will hold the note (a
 * preview, a failure) the kept keys are dropped; else they wait for it.
 */
export function settleNoteSwitch(path: string | null, editorComing: boolean) {
  if (target !== path) return;
  if (!editorComing) return stop();
  // The note was open already: its editor takes the keys, and the keyboard, now.
  const h = holder?.deref();
  if (deliver() && !ownField(document.activeElement)) h?.focus();
}

/** A switch to a note not named yet did not happen: its keys go to the note open still. */
export function cancelNoteSwitch() {
  if (target !== null) return;
  const h = holder?.deref();
  if (h) target = h.path;
  if (deliver()) h?.focus();
  stop();
}

/** An editor now holds the note at `holder.path`: keys kept for that note are typed into it. */
export function holdNote(h: KeyHolder) {
  holder = new WeakRef(h);
  deliver();
  for (const w of [...holdWaiters]) if (w.path === h.path) w.done();
}

const holdWaiters = new Set<{ path: string; done: () => void }>();
/** Resolves once an editor holds the note at `path`, or after `ms`. */
export function whenHeld(path: string, ms: number): Promise<void> {
  return new Promise((ok) => {
    const w = {
      path,
      done: () => {
        holdWaiters.delete(w);
        clearTimeout(timer);
        ok();
      },
    };
    const timer = setTimeout(w.done, ms);
    holdWaiters.add(w);
  });
}

/** Hands the kept keys to the editor holding the switched-to note, if one does; true when it took them. */
function deliver(): boolean {
  const h = holder?.deref();
  if (target === undefined || !h || h.path !== target) return false;
  const out = keys;
  if (!h.type(out)) return false;
  stop();
  return true;
}
