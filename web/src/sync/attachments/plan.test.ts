// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { planAttachments } from './plan';
import { blob, lf, sha } from './testing/worlds';

describe('planAttachments', () => {
  const bases: Record<string, string> = { r1: sha('old') };
  const opts = (ids: Record<string, string>, tomb: string[] = []) => ({
    docIdFor: (p: string) => ids[p] ?? null,
    baseFor: (id: string) => bases[id] ?? null,
    isTombstoned: (id: string) => tomb.includes(id),
  });
  it.each([
    ['same bytes: agreed', [lf('a.pdf', 'x')], [blob('b', 'a.pdf', 'x', 'r1')], { 'a.pdf': 'r1' }, { agreed: 1 }],
    ['changed here since the base: upload', [lf('a.pdf', 'new')], [blob('b', 'a.pdf', 'old', 'r1')], { 'a.pdf': 'r1' }, { toUpload: 1 }],
    ['changed there, here at base: replace quietly', [lf('a.pdf', 'old')], [blob('b', 'a.pdf', 'theirs', 'r1')], { 'a.pdf': 'r1' }, { replace: 'teammate-edit:false' }],
    ['changed both sides: replace, keep a copy', [lf('a.pdf', 'mine')], [blob('b', 'a.pdf', 'theirs', 'r1')], { 'a.pdf': 'r1' }, { replace: 'conflict:true' }],
    ['row deleted on the server: trash', [lf('a.pdf', 'x')], [], { 'a.pdf': 'r9' }, { toTrash: 1, toUpload: 0 }],
    ['renamed while closed: move, no upload', [lf('new/a.pdf', 'old')], [blob('b', 'a.pdf', 'old', 'r1')], {}, { toMove: 1, toUpload: 0, toDownload: 0 }],
    ['missing attachment: download', [], [blob('b', 'attachments/p.png', 'png')], {}, { toDownload: 1 }],
  ])('%s', (_, local, server, ids, want) => {
    const p = planAttachments(local, server, opts(ids, ['r9']));
    const got: Record<string, unknown> = {
      agreed: p.agreed.length,
      toUpload: p.toUpload.length,
      toTrash: p.toTrash.length,
      toMove: p.toMove.length,
      toDownload: p.toDownload.length,
      replace: p.toReplace.map((r) => `${r.reason}:${r.keepCopy}`)[0],
    };
    expect(got).toMatchObject(want);
  });
});
