// A trigger that fires a while after the last poke, and at least every
// `maxWaitMs` while pokes keep coming.
import { realTimers, type Timers } from './timers';

export function makeDebouncedPoke(fn: () => void, o: { delayMs?: number; maxWaitMs?: number; timers?: Timers } = {}) {
  const t = o.timers ?? realTimers;
  const delay = o.delayMs ?? 1_000;
  const maxWait = o.maxWaitMs ?? 5_000;
  let timer: unknown = null;
  let first = 0;
  let disposed = false;
  const fire = () => {
    timer = null;
    if (!disposed) fn();
  };
  return {
    poke() {
      if (disposed) return;
      const now = t.now();
      if (timer == null) first = now;
      else t.clearTimeout(timer);
      timer = t.setTimeout(fire, Math.max(0, Math.min(delay, first + maxWait - now)));
    },
    dispose() {
      disposed = true;
      if (timer != null) t.clearTimeout(timer);
      timer = null;
    },
  };
}
