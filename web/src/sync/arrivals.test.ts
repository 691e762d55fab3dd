// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { BinaryDeleteWatcher, EmbedDownloader, attachmentLinks, massDeleteNotice, notifyAttachmentArrived, onAttachmentArrived, wantAttachment, isWanted } from './arrivals';
import { ManualTimers } from './testing/standIn';

describe('attachment links', () => {
  it('finds local attachment targets only, decoded and once', () => {
    const text = '![a](attachments/a%20b.png) ![x](<./attachments/c.png>) [w](https://x.example/attachments/no.png) <img src="/attachments/d.jpg?v=1"> ![a](attachments/a%20b.png)';
    expect(attachmentLinks(text)).toEqual(['attachments/a b.png', 'attachments/c.png', 'attachments/d.jpg']);
  });
});

describe('wants and arrivals', () => {
  it('a release lowers the count once; arrivals reach listeners', () => {
    const r1 = wantAttachment('attachments/x.png');
    const r2 = wantAttachment('attachments/x.png');
    r1();
    r1();
    expect(isWanted('attachments/x.png')).toBe(true);
    r2();
    expect(isWanted('attachments/x.png')).toBe(false);
    const got: string[] = [];
    const off = onAttachmentArrived((p) => got.push(p));
    notifyAttachmentArrived('attachments/x.png');
    off();
    notifyAttachmentArrived('attachments/y.png');
    expect(got).toEqual(['attachments/x.png']);
  });
});

describe('EmbedDownloader', () => {
  it('one download call 250 ms after a burst; retries on the schedule, then gives up when not wanted', async () => {
    const t = new ManualTimers();
    const calls: string[][] = [];
    const e = new EmbedDownloader({ exists: async () => false, download: async (p) => (calls.push(p), Promise.reject(new Error('not yet'))), isWanted: () => false }, { timers: t });
    e.noteRemoteChange(() => 'first');
    e.noteRemoteChange(() => '![a](attachments/a.png) ![b](attachments/b.png) ![c](attachments/c.png)');
    t.advance(250);
    await new Promise((r) => setImmediate(r));
    expect(calls).toEqual([['attachments/a.png', 'attachments/b.png', 'attachments/c.png']]);
    const delays: number[] = [];
    for (let k = 0; k < 7; k++) {
      delays.push(...t.delays());
      const d = t.delays()[0];
      if (d == null) break;
      t.advance(d);
      await new Promise((r) => setImmediate(r));
    }
    expect(delays.filter((d, i, a) => a.indexOf(d) === i)).toEqual([1000, 2000, 4000, 8000, 15000, 30000]);
    expect(t.delays()).toEqual([]);
  });
});

describe('BinaryDeleteWatcher', () => {
  function setup(n: number, o: { onMove?: () => void } = {}) {
    const t = new ManualTimers();
    const local = new Map(Array.from({ length: n }, (_, k) => [`attachments/${k}.png`, `s${k}`]));
    const server = [...local].map(([relPath, sha256], k) => ({ id: `b${k}`, relPath, sha256 }));
    const removed: string[] = [];
    const notices: string[] = [];
    const moved: string[] = [];
    const w = new BinaryDeleteWatcher(
      {
        isCurrent: () => true,
        isLive: () => true,
        exists: async (p) => local.has(p),
        listLocal: async () => [...local].map(([relPath, sha256]) => ({ relPath, sha256 })),
        listServer: async () => server,
        fileId: (p) => `f:${p}`,
        forgetFileId: () => {},
        moveFileId: (a, b) => void moved.push(`${a} → ${b}`),
        deleteFile: async (id) => void removed.push(id),
        deleteBlob: async (id) => void removed.push(id),
        moveFile: async () => o.onMove?.(),
        notify: (m) => void notices.push(m),
        onServerChanged: () => {},
      },
      { timers: t },
    );
    const drain = async () => {
      t.advance(2_500);
      await w.settled();
    };
    return { w, t, local, removed, notices, moved, drain };
  }
  it.each([
    [3, 3, 0],
    [30, 0, 1],
  ])('deleting %i of 100: %i removed on the server, %i notices', async (k, removedN, noticesN) => {
    const s = setup(100);
    for (let i = 0; i < k; i++) {
      s.local.delete(`attachments/${i}.png`);
      s.w.noteChanged(`attachments/${i}.png`);
    }
    await s.drain();
    expect(s.removed).toHaveLength(removedN);
    expect(s.notices).toEqual(noticesN ? [massDeleteNotice(30)] : []);
  });
  it.each([
    ['within one grace period', true],
    ['with the new name a window later', false],
  ])('a file moved %s keeps its row', async (_, together) => {
    const s = setup(10);
    s.local.delete('attachments/1.png');
    s.local.set('attachments/sub/1.png', 's1');
    s.w.noteChanged('attachments/1.png');
    if (together) s.w.noteChanged('attachments/sub/1.png');
    await s.drain();
    expect(s.removed).toEqual([]);
    expect(s.moved).toEqual(['attachments/1.png → attachments/sub/1.png']);
  });
  it('a deleted file is no move to a copy the server already holds', async () => {
    const s = setup(10);
    s.local.set('attachments/2.png', 's1');
    s.local.delete('attachments/1.png');
    s.w.noteChanged('attachments/1.png');
    await s.drain();
    expect(s.moved).toEqual([]);
    expect(s.removed).toEqual(['f:attachments/1.png']);
  });
  it('a file deleted while the drain of its rename runs is still removed', async () => {
    // the rename's drain is under way when the new file goes too
    const s = setup(10, {
      onMove: () => {
        s.local.delete('attachments/sub/1.png');
        s.w.noteChanged('attachments/sub/1.png');
      },
    });
    s.local.delete('attachments/1.png');
    s.local.set('attachments/sub/1.png', 's1');
    s.w.noteChanged('attachments/1.png');
    s.w.noteChanged('attachments/sub/1.png');
    await s.drain();
    await s.drain();
    expect(s.moved).toEqual(['attachments/1.png → attachments/sub/1.png']);
    expect(s.removed).toEqual(['f:attachments/sub/1.png']);
  });
});
