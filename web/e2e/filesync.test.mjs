// End-to-end: a document shared through the team's vault. Ada drops a Word
// file onto a folder of her tree; the server gets its file row, its bytes and
// the text her device extracted; Bea's device fetches it and her search finds
// its words; Ada deletes it from her tree and it leaves Bea's disk, a copy kept
// in the vault's recovery folder.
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

  it('reaches the teammate with its text, and its deletion follows', async () => {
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

      // Ada deletes it from her tree; it leaves Bea's disk, a copy kept
      await row(a.page, 'Reports/forecast.docx').waitFor({ timeout: 15_000 });
      await row(a.page, 'Reports/forecast.docx').click({ button: 'right' });
      await a.page.getByRole('menuitem', { name: 'Delete' }).click();
      await until(() => !existsSync(join(a.folder, 'Reports', 'forecast.docx')), 'the document gone from the first disk', 15_000);
      await until(() => !existsSync(there), 'the document gone from the second disk', 60_000);
      assert.equal(trashCopies(b.folder, join('Reports', 'forecast.docx')).length, 1);
      assert.deepEqual(await serverFiles(), []);
    } catch (e) {
      await shot(a.page, 'filesync-x-ada');
      await shot(b.page, 'filesync-x-bea');
      console.log(report());
      throw e;
    }
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
