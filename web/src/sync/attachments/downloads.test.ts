// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { Downloads } from './downloads';
import { FileStates } from './fileStates';
import { blob, enc, rowWorld, world } from './testing/worlds';

describe('download headers', () => {
  it.each([
    ['direct URL', 'http://cdn.example/x', true, {}],
    ['own origin', 'http://127.0.0.1:9/api/blobs/x', false, { authorization: 'Bearer T' }],
    ['other origin, not direct', 'http://elsewhere.example/x', false, {}],
  ])('%s', (_, url, direct, want) => {
    const { d } = world({});
    expect(new Downloads(d, new FileStates(d), { ok: true }).headersFor(url, direct)).toEqual(want);
  });
});

describe('downloadMissing', () => {
  it('fetches the named files, skips those on disk and lists every path it could not fetch', async () => {
    const w = rowWorld({ 'docs/here.pdf': 'here' });
    w.blobs.set('b1', blob('b1', 'docs/a.pdf', 'server b1', 'r1'));
    w.blobs.set('b2', blob('b2', 'docs/broken.pdf', 'x'));
    w.blobs.set('b3', blob('b3', 'docs/here.pdf', 'older'));
    w.d.fetchBytes = async (url) => {
      if (url.endsWith('b2')) throw new Error('the network went away');
      return enc(`server ${url.split('/').pop()}`);
    };
    const err = await w.sync.downloadMissing(['docs/a.pdf', 'docs/here.pdf', 'docs/gone.pdf', 'docs/broken.pdf']).catch((e: Error) => e);
    expect((err as Error).message.split('\n').sort()).toEqual([
      'docs/broken.pdf: the network went away',
      'docs/gone.pdf: no downloadable copy is available. Check access or ask the owner to upload it again.',
    ]);
    expect(new TextDecoder().decode(w.disk.get('docs/a.pdf'))).toBe('server b1');
    expect(new TextDecoder().decode(w.disk.get('docs/here.pdf'))).toBe('here');
    expect(w.rows.get('docs/a.pdf')).toBe('r1');
  });

  it.each([
    ['the vault changed', false, 'The open vault changed. Reopen Health and try again.'],
    ['a pass runs', true, 'Files are syncing. Wait for this pass to finish, then try again.'],
  ])('refused while %s', async (_, current, message) => {
    const w = rowWorld({});
    w.d.isCurrent = () => current;
    let release!: () => void;
    w.d.listServer = () => new Promise((r) => (release = () => r([])));
    const pass = w.sync.reconcile();
    await expect(w.sync.downloadMissing(['docs/a.pdf'])).rejects.toThrow(message);
    release?.();
    await pass;
  });

  it('a teammate’s deletion sets the file aside and forgets its row', async () => {
    const w = rowWorld({ 'docs/a.pdf': 'a' });
    w.rows.set('docs/a.pdf', 'r1');
    w.d.listFileTombstones = async () => ['r1'];
    await w.sync.reconcile();
    expect([w.copies, w.disk.has('docs/a.pdf'), w.rows.has('docs/a.pdf'), w.intents]).toEqual([['docs/a.pdf'], false, false, []]);
  });
});
