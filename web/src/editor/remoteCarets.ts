// Other people's carets in the open note, drawn in one layer above the text.
import { foldedRanges } from '@codemirror/language';
import { EditorView, ViewPlugin, type ViewUpdate } from '@codemirror/view';
import type { EditorState } from '@codemirror/state';
import * as Y from 'yjs';
import { safeName } from './peers';
import type { AwarenessLike } from '../sync';

export const CARET_FALLBACK = '#30bced';
const caretColor = (v: unknown) => (typeof v === 'string' && /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v) ? v : CARET_FALLBACK);

export interface Caret {
  clientId: number;
  pos: number;
  color: string;
  name: string;
}
/** Carets of other clients that resolve in this text and are not inside a folded range, by client id. */
export function remoteCarets(
  states: Map<number, Record<string, unknown>>, self: number, resolve: (cursor: unknown) => number | null, state: EditorState,
): Caret[] {
  const folds = foldedRanges(state);
  const out: Caret[] = [];
  for (const [clientId, st] of states) {
    if (clientId === self) continue;
    const cursor = st?.cursor as { head?: unknown } | undefined;
    if (!cursor || cursor.head === undefined) continue;
    const pos = resolve(cursor.head);
    if (pos === null || pos < 0 || pos > state.doc.length) continue;
    let hidden = false;
    folds.between(pos, pos, (from, to) => {
      if (pos > from && pos < to) hidden = true;
    });
    if (hidden) continue;
    const user = (st.user ?? {}) as Record<string, unknown>;
    out.push({ clientId, pos, color: caretColor(user.color), name: safeName(user.name) });
  }
  return out.sort((a, b) => a.clientId - b.clientId);
}

export function yResolver(text: Y.Text) {
  return (rel: unknown): number | null => {
    try {
      const abs = Y.createAbsolutePositionFromRelativePosition(Y.createRelativePositionFromJSON(rel), text.doc!);
      return abs && abs.type === text ? abs.index : null;
    } catch {
      return null;
    }
  };
}

/** This client's caret and line for the others: set while the editor has the focus, cleared when it loses it. */
export function publishLocalCaret(awareness: AwarenessLike, text: Y.Text, view: Pick<EditorView, 'hasFocus' | 'state'>, now = Date.now()) {
  const local = awareness.getStates().get(awareness.clientID) ?? {};
  if (!view.hasFocus) {
    if (local.cursor != null) awareness.setLocalStateField('cursor', null);
    return;
  }
  const sel = view.state.selection.main;
  const rel = (pos: number) => Y.relativePositionToJSON(Y.createRelativePositionFromTypeIndex(text, pos));
  awareness.setLocalStateField('cursor', { anchor: rel(sel.anchor), head: rel(sel.head) });
  awareness.setLocalStateField('activity', { line: view.state.doc.lineAt(sel.head).number, at: now });
}

const SCROLL_QUIET_MS = 120;
const FLIP_PX = 20;

export function remoteCaretLayer(awareness: AwarenessLike, text: Y.Text) {
  const resolve = yResolver(text);
  return ViewPlugin.fromClass(
    class {
      layer: HTMLDivElement;
      scrollTimer: ReturnType<typeof setTimeout> | null = null;
      onChange: (...args: unknown[]) => void;
      onScroll: () => void;
      constructor(readonly view: EditorView) {
        this.layer = document.createElement('div');
        this.layer.className = 'cm-remoteCaretLayer';
        this.layer.setAttribute('aria-hidden', 'true');
        view.scrollDOM.appendChild(this.layer);
        this.onChange = (...args: unknown[]) => {
          const [changes, origin] = args as [{ added: number[]; updated: number[]; removed: number[] }, unknown];
          if (origin === 'local' && changes && [...changes.added, ...changes.updated, ...changes.removed].every((c) => c === awareness.clientID)) return;
          this.schedule();
        };
        this.onScroll = () => {
          this.layer.classList.add('is-scrolling');
          if (this.scrollTimer) clearTimeout(this.scrollTimer);
          this.scrollTimer = setTimeout(() => this.layer.classList.remove('is-scrolling'), SCROLL_QUIET_MS);
        };
        awareness.on('change', this.onChange);
        view.scrollDOM.addEventListener('scroll', this.onScroll, { passive: true });
        this.schedule();
      }
      update(u: ViewUpdate) {
        if (u.docChanged || u.viewportChanged || u.geometryChanged) this.schedule();
        if (u.docChanged || u.selectionSet || u.focusChanged) publishLocalCaret(awareness, text, this.view);
      }
      schedule() {
        this.view.requestMeasure({ key: this, read: () => this.measure(), write: (m) => this.draw(m) });
      }
      measure() {
        const carets = remoteCarets(awareness.getStates(), awareness.clientID, resolve, this.view.state);
        const box = this.view.scrollDOM.getBoundingClientRect();
        return carets.flatMap((c) => {
          const at = this.view.coordsAtPos(c.pos);
          if (!at) return [];
          const top = at.top - box.top + this.view.scrollDOM.scrollTop;
          return [{ ...c, left: at.left - box.left + this.view.scrollDOM.scrollLeft, top, height: at.bottom - at.top, flip: top < FLIP_PX }];
        });
      }
      draw(marks: (Caret & { left: number; top: number; height: number; flip: boolean })[]) {
        this.layer.replaceChildren(...marks.map((m) => {
          const el = document.createElement('div');
          el.className = `cm-remoteCaret${m.flip ? ' flip' : ''}`;
          el.style.setProperty('--rc', m.color);
          el.style.height = `${m.height}px`;
          el.style.transform = `translate(${m.left}px, ${m.top}px)`;
          const bar = document.createElement('div');
          bar.className = 'cm-remoteCaret-bar';
          const label = document.createElement('div');
          label.className = 'cm-remoteCaret-label';
          label.textContent = m.name;
          el.append(bar, label);
          return el;
        }));
      }
      destroy() {
        awareness.off('change', this.onChange);
        if (awareness.getStates().get(awareness.clientID)?.cursor != null) awareness.setLocalStateField('cursor', null);
        this.view.scrollDOM.removeEventListener('scroll', this.onScroll);
        if (this.scrollTimer) clearTimeout(this.scrollTimer);
        this.layer.remove();
      }
    },
  );
}

// The two-tone chime of a ping; silent where no audio context can be made.
let audio: AudioContext | null = null;
export function playMentionSound() {
  try {
    audio ??= new AudioContext();
  } catch {
    return;
  }
  const ctx = audio;
  if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
  const t0 = ctx.currentTime;
  for (const [freq, start] of [[1318.5, 0], [1760, 0.12]] as const) {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = freq;
    gain.gain.setValueAtTime(0, t0 + start);
    gain.gain.linearRampToValueAtTime(0.18, t0 + start + 0.015);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + start + 0.4);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0 + start);
    osc.stop(t0 + start + 0.45);
  }
}
