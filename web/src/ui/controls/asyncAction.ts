// Runs an asynchronous action with a busy indicator that only shows after
// 140 ms (fast actions never flash it) and an optional 900 ms done state.
import { useCallback, useEffect, useRef, useState } from 'react';

export const BUSY_DELAY_MS = 140;
export const DONE_MS = 900;

export type AsyncPhase = 'idle' | 'pending' | 'done' | 'error';

export interface AsyncAction<A extends unknown[], R> {
  run: (...args: A) => Promise<R | undefined>;
  pending: boolean;
  showPending: boolean;
  done: boolean;
  error: unknown;
  phase: AsyncPhase;
  reset: () => void;
}

export function useAsyncAction<A extends unknown[], R>(
  action: (...args: A) => Promise<R>,
  opts: { confirm?: boolean; swallow?: boolean } = {},
): AsyncAction<A, R> {
  const [phase, setPhase] = useState<AsyncPhase>('idle');
  const [showPending, setShowPending] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const live = useRef(true);
  const busy = useRef(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const latest = useRef({ action, opts });
  latest.current = { action, opts };

  const clearTimers = () => {
    for (const t of timers.current) clearTimeout(t);
    timers.current = [];
  };
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimers();
    };
  }, []);

  const run = useCallback(async (...args: A): Promise<R | undefined> => {
    if (busy.current) return undefined;
    busy.current = true;
    clearTimers();
    setPhase('pending');
    setError(null);
    timers.current.push(setTimeout(() => live.current && setShowPending(true), BUSY_DELAY_MS));
    const { action: act, opts: o } = latest.current;
    try {
      const out = await act(...args);
      busy.current = false;
      if (!live.current) return out;
      clearTimers();
      setShowPending(false);
      if (o.confirm) {
        setPhase('done');
        timers.current.push(setTimeout(() => live.current && setPhase('idle'), DONE_MS));
      } else {
        setPhase('idle');
      }
      return out;
    } catch (err) {
      busy.current = false;
      if (live.current) {
        clearTimers();
        setShowPending(false);
        setPhase('error');
        setError(err);
      }
      if (!o.swallow) throw err;
      return undefined;
    }
  }, []);

  const reset = useCallback(() => {
    clearTimers();
    setShowPending(false);
    setError(null);
    setPhase('idle');
  }, []);

  return { run, pending: phase === 'pending', showPending, done: phase === 'done', error, phase, reset };
}
