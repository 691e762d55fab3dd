// The paged note registry for 100,000 notes: time and peak heap of collecting
// every page through the client. Not part of `npm test`:
// npx vitest run --config bench/vitest.config.ts bench/registry.bench.test.ts
import { it } from 'vitest';
import { ApiClient } from '../src/server/ApiClient';

const TOTAL = 100_000;
const PAGE = 1000;

function pageBody(after: string | null): string {
  const start = after === null ? 0 : Number(after.slice(1)) + 1;
  const notes = [];
  for (let i = start; i < Math.min(TOTAL, start + PAGE); i++) {
    const id = `n${String(i).padStart(6, '0')}`;
    notes.push({ id, docId: id, relPath: `Folder ${i % 100}/Note ${i}.md`, title: `Note ${i}`, createdBy: 'u1', lastEditedAt: '2026-01-01T00:00:00Z' });
  }
  const last = start + PAGE - 1;
  return JSON.stringify({ notes, ...(last < TOTAL - 1 ? { nextAfter: `n${String(last).padStart(6, '0')}` } : {}), tombstones: [], canCreateRoot: true });
}

it('collects 100,000 notes page by page', async () => {
  const pages = new Map<string, string>();
  let after: string | null = null;
  for (;;) {
    const body = pageBody(after);
    pages.set(after ?? '', body);
    const next = JSON.parse(body).nextAfter;
    if (!next) break;
    after = next;
  }
  const fetchImpl = async (url: string) => new Response(pages.get(new URL(url).searchParams.get('after') ?? '')!, { status: 200 });
  const times: number[] = [];
  let peak = 0;
  for (let round = 0; round < 3; round++) {
    (globalThis as { gc?: () => void }).gc?.();
    const base = process.memoryUsage().heapUsed;
    const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().heapUsed - base)), 5);
    const t0 = performance.now();
    const api = new ApiClient({ baseUrl: 'http://bench.invalid', fetchImpl });
    const reg = await api.listNoteRegistryPaged('v1');
    times.push(performance.now() - t0);
    clearInterval(sampler);
    peak = Math.max(peak, process.memoryUsage().heapUsed - base);
    if (reg.notes.length !== TOTAL) throw new Error(`got ${reg.notes.length}`);
  }
  times.sort((a, b) => a - b);
  console.log(`registry 100k notes in ${TOTAL / PAGE} pages: median ${times[1].toFixed(0)} ms (min ${times[0].toFixed(0)}, max ${times[2].toFixed(0)}), peak heap growth ${(peak / 1048576).toFixed(1)} MiB`);
});
