// @vitest-environment node
// Two devices and the stand-in: a first sync of many notes goes up in batched
// pushes and comes down in bootstrap pages, not one session per note.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bulkDevice } from './testing/bulkDevice';
import { startStandIn, type StandIn } from './testing/standIn';

let s: StandIn;
let who: { token: string; userId: string; orgId: string };
beforeAll(async () => {
  s = await startStandIn();
  const o = await s.owner();
  who = { token: o.token, userId: o.user.id, orgId: o.org.id };
});
afterAll(() => s.close());

const notes = (n: number, tag = '') => Object.fromEntries(Array.from({ length: n }, (_, k) => [`n${k}.md`, `# Note ${k}\n\n${tag}line\n`]));

describe('bulk sync against the stand-in', () => {
  it('30 notes go up in one batch and come down in one page; a note both sides hold keeps the local text as a copy', async () => {
    const files = notes(30);
    const a = bulkDevice(s, who, files);
    const up = await a.sync();
    expect(up).toMatchObject({ pushed: 30, pushRequests: 1, uploaded: 0, failures: [] });
    expect(a.count(/docs\/batch$/)).toBe(1);
    expect(a.count(/^session$/)).toBe(0);

    const b = bulkDevice(s, who, {});
    const down = await b.sync();
    expect(down).toMatchObject({ applied: 30, pushed: 0, failures: [] });
    expect(Object.fromEntries(b.disk.files)).toEqual(files);
    expect(b.count(/^GET .*\/bootstrap\//)).toBe(1);
    expect(b.count(/^session$|^POST \/api\/notes$|docs\/batch$/)).toBe(0);
    expect(b.reg.mappedNotes().every((n) => b.reg.isPushed(n.docId))).toBe(true);

    // a third device already holds n0 with other text, and two notes of its own
    const c = bulkDevice(s, who, { 'n0.md': '# Note 0\n\nline\nfrom C\n', 'c1.md': 'C one\n', 'c2.md': 'C two\n' });
    const both = await c.sync();
    expect(both.failures).toEqual([]);
    // the team's text wins the file; this device's text is kept beside it
    expect(c.disk.files.get('n0.md')).toBe(files['n0.md']);
    expect(c.copies).toEqual([['n0.md', '# Note 0\n\nline\nfrom C\n']]);
    expect(c.disk.files.get('n5.md')).toBe(files['n5.md']);
    const n0 = c.reg.getMapping('n0.md')!.docId;
    expect(await c.serverText(n0)).toBe(c.disk.files.get('n0.md'));
    expect(await c.serverText(c.reg.getMapping('c2.md')!.docId)).toBe('C two\n');
    // only the note both sides held needed its own session
    expect(c.count(/^session$/)).toBe(1);
  }, 60_000);
});
