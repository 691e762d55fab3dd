// The editor views open now, by note path: recovery and the side panel read
// the open note's text without loading the editor's code.
import type { EditorView } from '@codemirror/view';

const openViews = new Map<string, EditorView>();
const waiters = new Set<() => void>();
export function registerOpenEditorView(path: string, view: EditorView) {
  const k = path.toLowerCase();
  openViews.set(k, view);
  waiters.forEach((w) => w());
  return () => {
    if (openViews.get(k) === view) openViews.delete(k);
  };
}
export const findOpenEditorView = (path: string) => openViews.get(path.toLowerCase()) ?? null;
export function waitForOpenEditorView(path: string, timeoutMs: number): Promise<EditorView | null> {
  const hit = findOpenEditorView(path);
  if (hit) return Promise.resolve(hit);
  return new Promise((ok) => {
    const done = (v: EditorView | null) => {
      waiters.delete(check);
      clearTimeout(t);
      ok(v);
    };
    const check = () => {
      const v = findOpenEditorView(path);
      if (v) done(v);
    };
    const t = setTimeout(() => done(null), timeoutMs);
    waiters.add(check);
  });
}
