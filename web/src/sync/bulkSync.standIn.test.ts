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

describe('one-step creates against the stand-in', () => {
  it('new notes go up with their content in one request; a note a teammate registered first is merged over HTTP', async () => {
    const o = await s.owner();
    const me = { token: o.token, userId: o.user.id, orgId: o.org.id };
    const files = notes(30, 'one-step ');
    const ids = (fs: Record<string, string>, tag: string) => Object.fromEntries(Object.keys(fs).map((p) => [p, `${tag}-${p.replace(/\W/g, '')}`]));
    const a = bulkDevice(s, me, files, {}, { oneStep: true, ids: ids(files, 'A') });
    const up = await a.sync();
    expect(a.count(/notes\/batch$/)).toBe(1);
    expect(a.count(/docs\/batch$|^session$|^POST \/api\/notes$/)).toBe(0);
    expect(up).toMatchObject({ pushed: 0, failures: [] });
    expect(a.reg.mappedNotes().every((n) => a.reg.isPushed(n.docId))).toBe(true);
    expect(await a.serverText(a.reg.getMapping('n7.md')!.docId)).toBe(files['n7.md']);

    // c listed the vault before a registered, so it creates n0 too: the server keeps a's note
    const mine = { 'n0.md': files['n0.md'] + 'from C\n', 'c1.md': 'C one\n' };
    let hide = true;
    const c = bulkDevice(s, me, mine, {}, {
      oneStep: true,
      ids: ids(mine, 'C'),
      registryApi: (api) => ({
        ...api,
        listNoteRegistryPaged: async (v, q) => {
          const r = await api.listNoteRegistryPaged(v, q);
          return hide ? ((hide = false), { ...r, notes: [] }) : r;
        },
      }),
    });
    const both = await c.sync();
    const n0 = a.reg.getMapping('n0.md')!.docId;
    expect(c.reg.getMapping('n0.md')?.docId).toBe(n0);
    expect(c.disk.ids.get('n0.md')).toBe(n0);
    expect(both.merged).toBe(1);
    expect(c.count(/^session$/)).toBe(0);
    expect(await c.serverText(n0)).toBe(c.disk.files.get('n0.md'));
    // the team's text wins the file; this device's is kept beside it
    expect(c.copies).toEqual([['n0.md', mine['n0.md']]]);
    expect(await c.serverText(c.reg.getMapping('c1.md')!.docId)).toBe('C one\n');
  }, 60_000);
});
