// The layout worker for large graphs: a module script loaded by its URL.
import { createSimCore, type ToWorker } from './simCore';

const scope = self as unknown as { postMessage(msg: unknown, transfer?: Transferable[]): void; onmessage: ((e: MessageEvent) => void) | null };
const core = createSimCore({
  post: (msg, transfer) => scope.postMessage(msg, transfer ?? []),
  schedule: (fn) => void setTimeout(fn, 0),
  now: () => performance.now(),
});
scope.onmessage = (e: MessageEvent<ToWorker>) => core.handle(e.data);
