// End-to-end: a document shared through the team's vault. Ada drops a Word
// file onto a folder of her tree; the server gets its file row, its bytes and
// the text her device extracted; Bea's device fetches it and her search finds
// its words; both trees badge it synced; Ada renames it twice and the server
// keeps its one row; Ada deletes it from her tree and it leaves Bea's disk, a
// copy kept in the vault's recovery folder. Bea, made a viewer, adds a picture
// the server refuses; given edit access again, it goes at once.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { strToU8, zipSync } from 'fflate';
import { shot, startCollabServer, testHook, until } from './support.mjs';
import { PASSWORD, signedInDevice, syncLines } from './syncDevices.mjs';

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
const docx = (words) =>
  zipSync({
    '[Content_Types].xml': strToU8('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="xml" ContentType="application/xml"/></Types>'),
    'word/document.xml': strToU8(`<?xml version="1.0"?><w:document ${W}><w:body><w:p><w:r><w:t>${words}</w:t></w:r></w:p></w:body></w:document>`),
  });

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const trashCopies = (folder, name) => {
  const root = join(folder, '.context', 'trash');
  return existsSync(root) ? readdirSync(root).filter((stamp) => existsSync(join(root, stamp, name))) : [];
};

describe('a document shared through the vault', { timeout: 300_000 }, () => {
  let server;
  const browsers = [];

  before(async () => {
    server = await startCollabServer();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    await server?.stop();
  });

  it('reaches the teammate with its text, keeps its row through renames, and its deletion follows', async () => {
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    const a = await signedInDevice(server, browsers, { prefix: 'quill-files-a-', email: 'ada@example.test', orgId: org.id, files: { 'Reports/index.md': '# Reports\n' } });
    const b = await signedInDevice(server, browsers, { prefix: 'quill-files-b-', email: 'bea@example.test', orgId: org.id });
    const report = () => `ada:\n${syncLines(a.logs)}\nbea:\n${syncLines(b.logs)}`;
    const row = (page, path) => page.locator(`.tree-row[data-tree-path="${path}"]`);
    const bytes = docx('Quarterly zanzibarite forecast');

    try {
      // Ada drops the document from her downloads onto the Reports folder
      await until(() => existsSync(join(b.folder, 'Reports', 'index.md')), 'the folder on the second device', 90_000);
      const outside = join(a.browser.home, 'Downloads');
      mkdirSync(outside, { recursive: true });
      writeFileSync(join(outside, 'forecast.docx'), bytes);
      await row(a.page, 'Reports').waitFor({ timeout: 15_000 });
      const box = await row(a.page, 'Reports').boundingBox();
      const dpr = await a.page.evaluate(() => window.devicePixelRatio);
      const at = { x: (box.x + 40) * dpr, y: (box.y + box.height / 2) * dpr };
      const launchUrl = await a.host.url;
      for (const type of ['enter', 'drop']) assert.equal((await testHook(launchUrl, '/test/drag-drop', { type, paths: [join(outside, 'forecast.docx')], position: at })).status, 200);
      await until(() => existsSync(join(a.folder, 'Reports', 'forecast.docx')), 'the document imported into Reports', 15_000);

      // the server holds a row for it, its bytes under that row and the text Ada's device extracted
      await until(async () => {
        const { texts } = await server.control('GET', `/blob-texts?vaultId=${vaultId}`);
        return texts.some((t) => t.relPath === 'Reports/forecast.docx' && t.source === 'client' && t.content.includes('zanzibarite'));
      }, 'the extracted text on the server', 60_000);
      const { token } = await server.control('POST', '/accounts', { email: 'ada@example.test' });
      const serverFiles = async () => (await (await fetch(`${server.url}/api/files?vaultId=${vaultId}`, { headers: { authorization: `Bearer ${token}` } })).json()).files.map((f) => f.relPath);
      assert.deepEqual(await serverFiles(), ['Reports/forecast.docx']);

      // Bea's device fetches it, and her search finds its words
      const there = join(b.folder, 'Reports', 'forecast.docx');
      await until(() => existsSync(there), 'the document on the second device', 60_000);
      assert.deepEqual(new Uint8Array(readFileSync(there)), bytes);
      await b.page.evaluate(() => document.activeElement?.blur());
      await b.page.keyboard.press('Control+k');
      await b.page.getByPlaceholder('Search notes…').waitFor();
      await b.page.keyboard.type('zanzibarite');
      await b.page.locator('.search-hit', { hasText: 'forecast' }).waitFor({ timeout: 30_000 });
      await shot(b.page, 'filesync-1-search');
      await b.page.keyboard.press('Escape');

      // both trees mark the document and its folder synced
      const badge = (page, path) => row(page, path).locator('.sync-badge');
      for (const page of [a.page, b.page]) {
        await until(async () => (await badge(page, 'Reports').getAttribute('title')) === 'All 2 files synced', 'the folder badge', 30_000);
        assert.equal(await badge(page, 'Reports').getAttribute('class'), 'sync-badge synced');
        if (!(await row(page, 'Reports/forecast.docx').count())) await row(page, 'Reports').click();
        assert.equal(await badge(page, 'Reports/forecast.docx').getAttribute('title'), 'Synced');
      }
      await shot(a.page, 'filesync-2-badges');

      // Ada renames it twice in her tree: the server keeps its one row, at the new name
      const filesRows = async () => (await (await fetch(`${server.url}/api/files?vaultId=${vaultId}`, { headers: { authorization: `Bearer ${token}` } })).json()).files;
      const [{ id: rowId }] = await filesRows();
      for (const [from, to] of [['forecast.docx', 'outlook'], ['outlook.docx', 'summary']]) {
        await row(a.page, `Reports/${from}`).click({ button: 'right' });
        await a.page.getByRole('menuitem', { name: 'Rename' }).click();
        await a.page.locator('.tree-rename').waitFor();
        await a.page.keyboard.press('Control+a');
        await a.page.keyboard.type(to);
        await a.page.keyboard.press('Enter');
        await until(async () => (await filesRows()).map((f) => `${f.id} ${f.relPath}`).join() === `${rowId} Reports/${to}.docx`, `the server's row at ${to}.docx`, 30_000);
      }
      const { ids: gone } = await (await fetch(`${server.url}/api/vaults/${vaultId}/file-tombstones`, { headers: { authorization: `Bearer ${token}` } })).json();
      assert.deepEqual(gone, []);
      assert.ok(existsSync(there), "Bea's copy stays");

      // Ada deletes it from her tree; it leaves Bea's disk, a copy kept
      await row(a.page, 'Reports/summary.docx').waitFor({ timeout: 15_000 });
      await row(a.page, 'Reports/summary.docx').click({ button: 'right' });
      await a.page.getByRole('menuitem', { name: 'Delete' }).click();
      await until(() => !existsSync(join(a.folder, 'Reports', 'summary.docx')), 'the document gone from the first disk', 15_000);
      await until(() => !existsSync(there), 'the document gone from the second disk', 60_000);
      assert.equal(trashCopies(b.folder, join('Reports', 'forecast.docx')).length, 1);
      assert.deepEqual(await serverFiles(), []);

      // Bea, now a viewer, copies a picture into the vault's attachments: the server refuses it and she is told
      const role = async (r) => assert.ok((await fetch(`${server.url}/api/orgs/${org.id}/members/${bea.id}`, { method: 'PATCH', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, body: JSON.stringify({ role: r }) })).ok);
      await role('viewer');
      mkdirSync(join(b.folder, 'attachments'), { recursive: true });
      writeFileSync(join(b.folder, 'attachments', 'harbour.png'), Buffer.from(PNG, 'base64'));
      await b.page.locator('.toast', { hasText: "An image you added is only on this device: you don't have permission to add files to this vault." }).waitFor({ timeout: 30_000 });
      // given edit access again, the picture goes now, not after the minute it would wait
      await role('member');
      const blobs = async () => (await (await fetch(`${server.url}/api/vaults/${vaultId}/blobs`, { headers: { authorization: `Bearer ${token}` } })).json()).blobs.map((x) => x.relPath);
      await until(async () => (await blobs()).includes('attachments/harbour.png'), 'the picture on the server soon after the access came back', 30_000);
    } catch (e) {
      await shot(a.page, 'filesync-x-ada');
      await shot(b.page, 'filesync-x-bea');
      console.log(report());
      throw e;
    }
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
