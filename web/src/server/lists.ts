// Server lists are read record by record: one bad record costs only itself.

export interface ReadList<T> {
  items: T[];
  skipped: number;
}
export function readList<T>(raw: unknown, read: (r: unknown) => T | null): ReadList<T> {
  const arr = Array.isArray(raw) ? raw : [];
  const items: T[] = [];
  let skipped = 0;
  for (const r of arr) {
    let v: T | null = null;
    try { v = read(r); } catch { v = null; }
    if (v === null) skipped++;
    else items.push(v);
  }
  return { items, skipped };
}
/** Lists are often wrapped: {items: […]}, {versions: […]} and so on. */
export function listField(raw: unknown, ...keys: string[]): unknown {
  if (Array.isArray(raw)) return raw;
  if (raw && typeof raw === 'object') for (const k of keys) {
    const v = (raw as Record<string, unknown>)[k];
    if (Array.isArray(v)) return v;
  }
  return [];
}
export const skippedNote = (n: number) => (n ? ` ${n === 1 ? 'One entry' : `${n} entries`} could not be read and ${n === 1 ? 'was' : 'were'} left out.` : '');
