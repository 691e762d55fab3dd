// Runs items a few at a time; a failing item does not stop the others.
export async function runPool<T>(
  items: readonly T[],
  fn: (item: T, index: number) => Promise<unknown> | unknown,
  opts: { concurrency: number; shouldStop?: () => boolean },
): Promise<void> {
  let next = 0;
  const workers = Math.max(1, Math.min(opts.concurrency, items.length));
  const worker = async () => {
    while (next < items.length) {
      if (opts.shouldStop?.()) return;
      const i = next++;
      try {
        await fn(items[i], i);
      } catch {
        /* a failing item does not stop the pool */
      }
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
}

export async function runFirstThenPool<T>(
  items: readonly T[],
  fn: (item: T, index: number) => Promise<unknown> | unknown,
  opts: { concurrency: number; shouldStop?: () => boolean },
): Promise<void> {
  if (items.length === 0 || opts.shouldStop?.()) return;
  try {
    await fn(items[0], 0);
  } catch {
    /* swallowed like the pool's */
  }
  const rest = items.slice(1);
  await runPool(rest, (x, i) => fn(x, i + 1), opts);
}
