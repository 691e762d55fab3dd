// Toasts: at most the 4 newest; errors stay until dismissed, others 4,200 ms.
import { testSeam } from '../testSeam';
export interface Notice {
  id: number;
  text: string;
  tone: string;
  ttl: number;
}
type Listener = (list: Notice[]) => void;
let list: Notice[] = [];
let nextId = 1;
const listeners = new Set<Listener>();
const tell = () => listeners.forEach((l) => l(list));

export function showNotice(text: string, tone = 'success'): number {
  const n: Notice = { id: nextId++, text, tone, ttl: tone === 'error' ? 0 : 4200 };
  list = [...list, n].slice(-4);
  tell();
  return n.id;
}
export function dismissNotice(id: number): void {
  if (!list.some((n) => n.id === id)) return;
  list = list.filter((n) => n.id !== id);
  tell();
}
export function subscribeNotices(l: Listener): () => void {
  listeners.add(l);
  l(list);
  return () => listeners.delete(l);
}
declare module '../testSeam' {
  interface TestSeams {
    'notices': { reset(): void };
  }
}
testSeam('notices', {
  reset: () => {
    list = [];
    nextId = 1;
  },
});
