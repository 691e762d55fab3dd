// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  FILE_TYPES, embedMarkdownFor, extensionForMime, extensionOf, fileTypeOf, isAttachmentPath,
  isNotePath, isOpenable, isValidVaultPath, maxBytesFor, mimeOf, viewerOf,
} from './fileTypes';
import { BYTES_MAX } from '../server/limits';

describe('file types', () => {
  it('holds 48 types, each extension once', () => {
    expect(FILE_TYPES.length).toBe(48);
    const exts = FILE_TYPES.flatMap((t) => t.exts);
    expect(new Set(exts).size).toBe(exts.length);
    // the client downloads up to the largest type's limit
    expect(Math.max(...FILE_TYPES.map((t) => t.maxBytes))).toBe(BYTES_MAX);
  });
  it.each([
    ['Notes/Plan.MD', 'md'], ['.env', null], ['name.', null], ['a.b/c', null], ['dir\\x.Tar.GZ', 'gz'],
  ])('extension of %s is %s', (p, e) => expect(extensionOf(p)).toBe(e));
  it.each([
    ['a/photo.JPEG', 'image/jpeg', 'image', 25], ['x.canvas', 'application/json', 'code', 10], ['s.tsv', 'text/tab-separated-values', 'csv', 25],
    ['v.m4v', 'video/mp4', 'video', 25], ['b.xlsm', 'application/vnd.ms-excel.sheet.macroEnabled.12', 'xlsx', 25],
    ['deck.pptx', 'application/vnd.openxmlformats-officedocument.presentationml.presentation', 'card', 25],
    ['blob.bin', 'application/octet-stream', 'card', 25], ['README', 'application/octet-stream', 'card', 25],
  ])('%s → %s, viewer %s, %i MiB', (p, mime, viewer, mib) => {
    expect(mimeOf(p)).toBe(mime);
    expect(viewerOf(p)).toBe(viewer);
    expect(maxBytesFor(extensionOf(p) ?? '')).toBe(mib * 1024 * 1024);
  });
  it('looks up extensions by MIME; the attachment type wins a shared MIME', () => {
    expect(extensionForMime(' Image/JPEG; charset=binary')).toBe('jpg');
    expect(extensionForMime('application/json')).toBe('json');
    expect(extensionForMime('text/plain')).toBe('txt');
    expect(extensionForMime('application/x-nothing')).toBeNull();
  });
  it('heic transcodes to png; code types load a grammar', () => {
    expect(fileTypeOf('photo.heic')?.transcodeTo).toBe('png');
    expect(typeof fileTypeOf('a.rs')?.language).toBe('function');
    expect(maxBytesFor('.DOCX')).toBe(25 * 1024 * 1024);
  });
  it('embeds chips as links, media as images', () => {
    expect(embedMarkdownFor('a/Report.docx', 'a/Report.docx')).toBe('[Report.docx](a/Report.docx)');
    expect(embedMarkdownFor('img/cat.png', 'img/cat.png')).toBe('![cat](img/cat.png)');
  });
});

describe('vault path rules', () => {
  it.each([
    ['Notes/Plan.md', true], ['console.md', true], ['builds/b.png', true], ['~$notes.md', true],
    ['', false], ['a\\b.md', false], ['a//b.md', false], ['./a.md', false], ['a/../b.md', false], ['.hidden/a.md', false],
    ['con.txt', false], ['Aux.md', false], ['lpt¹.png', false], ['COM1 .tar.gz', false], ['a/b:c.md', false], ['tab\t.md', false],
    ['ends.', false], ['ends /x.md', false], ['node_modules/x.md', false], ['a/Build/b.png', false],
    ['~$report.docx', false], ['~abcd.tmp/x.md', false], ['~$sheet.xlsx/x.md', false], ['~work.TMP', false],
  ])('%s valid: %s', (p, ok) => expect(isValidVaultPath(p)).toBe(ok));

  it.each([
    // path, attachment
    ['attachments/a.png', true],
    ['attachments', false],
    ['Attachments/a.png', false],
    ['img/a.png', false],
    ['img/a.md', false],
    ['img/~$a.docx', false],
    ['img', false],
  ])('%s', (p, att) => {
    expect(isAttachmentPath(p)).toBe(att);
  });
  it('notes and openable paths', () => {
    expect(isNotePath('x/Y.Markdown')).toBe(true);
    expect(isNotePath('x.json')).toBe(false);
    expect(isOpenable('odd.xyz')).toBe(true);
    expect(isOpenable('node_modules/a.md')).toBe(false);
  });
});
