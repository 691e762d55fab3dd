import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FilePreview } from './FilePreview';
import { tableFooter } from './DataTable';
import { engineCanPlay } from './media';
import { useAppStore } from '../store/appStore';
import { mountHost, unmountHost } from '../testing/harness';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const MiB = 1024 * 1024;
let root: Root;
let host: HTMLDivElement;
let sizes: Record<string, number>;
let calls: string[];

beforeEach(() => {
  sizes = {};
  calls = [];
  window.__QUILL__ = {
    invoke: vi.fn(async (cmd: string, args: { relPath?: string }) => {
      calls.push(`${cmd} ${args?.relPath ?? ''}`);
      if (cmd === 'file_stat') return { size: sizes[args.relPath!] ?? 0, modified: null, created: null };
      if (cmd === 'read_binary_file') return new ArrayBuffer(4);
      return null;
    }),
    listen: vi.fn(async () => () => {}),
    Channel: class {} as never,
    host: 'gtk',
  };
  useAppStore.setState({ vault: { path: '/v', name: 'v', epoch: 1 } as never });
  ({ host, root } = mountHost());
});
afterEach(() => {
  unmountHost(root, host);
});

async function settle(done: () => boolean = () => false) {
  for (let i = 0; i < 200 && !done(); i++) await act(async () => new Promise((r) => setTimeout(r, 10)));
}
async function show(path: string) {
  await act(async () => root.render(<FilePreview path={path} />));
  await settle(() => !host.querySelector('.file-preview-loading') && !!host.querySelector('.file-preview-card, .file-preview-empty, .file-preview > *'));
  await settle(() => !host.querySelector('.file-preview-loading'));
}
const text = (sel: string) => host.querySelector(sel)?.textContent ?? null;

describe('file preview', () => {
  it('the card shows type, size and the hash chip of a content-named file', async () => {
    sizes['a/0123456789abcdef.zip'] = 2048;
    await show('a/0123456789abcdef.zip');
    expect(text('.file-preview-name')).toBe('0123456789abcdef.zip');
    expect(text('.file-preview-meta')).toBe('ZIP · 2 KB');
    const chip = host.querySelector('.file-preview-hash')!;
    expect([chip.textContent, chip.getAttribute('title')]).toEqual(['0123456789abcdef', 'Content hash (first 16 hex)']);
    expect(Array.from(host.querySelectorAll('button')).map((b) => b.textContent)).toEqual(['Open externally', 'Show in file manager']);
  });

  it('a file without a known type gets a plain card', async () => {
    await show('notes/raw');
    expect(text('.file-preview-meta')).toBe('File · 0 B');
    expect(host.querySelector('.file-preview-hash')).toBeNull();
  });

  it.each([
    ['book.xlsx', 12 * MiB, 'This workbook is 12.0 MB. Reading it may take a few seconds.', 'Open anyway'],
    ['book.xlsx', 30 * MiB, 'This workbook is 30.0 MB — over the 25.0 MB limit.', null],
    ['memo.docx', 12 * MiB, 'This document is 12.0 MB. Rendering it may take a few seconds.', 'Render anyway'],
    ['memo.docx', 30 * MiB, 'This document is 30.0 MB — over the 25.0 MB limit.', null],
  ])('%s of %i bytes asks or refuses before reading', async (path, size, message, action) => {
    sizes[path] = size;
    await show(path);
    expect(text('.file-preview-reason')).toBe(message);
    const confirm = Array.from(host.querySelectorAll('button')).find((b) => b.textContent === action);
    expect(!!confirm).toBe(action !== null);
    expect(calls.filter((c) => c.startsWith('read_binary_file'))).toEqual([]);
    if (confirm) {
      // The fake bytes are no zip: the confirmed read ends in the failure card.
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      await act(async () => confirm.click());
      await settle(() => /Couldn't/.test(text('.file-preview-reason') ?? ''));
      expect(calls).toContain(`read_binary_file ${path}`);
      expect(text('.file-preview-reason')).toMatch(/^Couldn't read this (workbook|document)\.$/);
      expect(warn.mock.calls.map((c) => c[0])).toEqual([`[preview] ${path.endsWith('.xlsx') ? 'xlsx' : 'docx'} preview failed`]);
      warn.mockRestore();
    }
  });

  it('a code file over 10 MB is not read', async () => {
    sizes['big.json'] = 10 * MiB + 1;
    await show('big.json');
    expect(text('.file-preview-reason')).toBe('This file is larger than 10 MB, too big to open here.');
    expect(calls.some((c) => c.startsWith('read_binary_file'))).toBe(false);
  });

  it('a video the engine cannot decode falls back to the card naming the type', async () => {
    await show('clip.mov');
    expect(text('.file-preview-reason')).toBe("This system's browser engine can't decode video/quicktime. Open it in another player.");
  });

  it('without a vault nothing is previewed', async () => {
    useAppStore.setState({ vault: null });
    await show('a.png');
    expect(host.textContent).toBe("Can't preview this file.");
  });
});

describe('table footer and engine test', () => {
  it.each([
    [1, 1, 3, undefined, '1 row'],
    [5, 5, 3, 'from Sheet1', '5 rows · from Sheet1'],
    [2000, 12345, 250, undefined, `Showing the first ${(2000).toLocaleString()} of ${(12345).toLocaleString()} rows · first 200 of 250 columns`],
  ])('kept %i of %i rows, %i columns', (kept, total, cols, note, out) => expect(tableFooter(kept, total, cols, note)).toBe(out));
  it('engineCanPlay answers yes when the test throws', () => {
    const spy = vi.spyOn(document, 'createElement').mockImplementation(() => { throw new Error('no media'); });
    expect(engineCanPlay('video', 'video/webm')).toBe(true);
    spy.mockRestore();
  });
});
