// End-to-end: files that are not notes open in their previews on the headless host.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { strToU8, zipSync } from 'fflate';
import { chromiumArgs, launchBrowser, openVault, shot as shotOf } from './support.mjs';

// A w×h PNG of one colour.
function png(w, h, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: w }, () => [r, g, b]).flat())]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
function docx() {
  const p = (text, style) =>
    `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ''}<w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`;
  return zipSync({
    '[Content_Types].xml': strToU8('<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'),
    '_rels/.rels': strToU8('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'),
    'word/document.xml': strToU8(`<?xml version="1.0"?><w:document ${W}><w:body>` +
      p('Quarterly plan', 'Heading1') + p('Hello from Word &lt;script&gt;window.__ran=1&lt;/script&gt;') +
      '<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Bold words</w:t></w:r></w:p></w:body></w:document>'),
  });
}

const S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
function xlsx() {
  const sheet = (rows) => strToU8(`<worksheet ${S}><sheetData>${rows}</sheetData></worksheet>`);
  return zipSync({
    '[Content_Types].xml': strToU8('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
    'xl/workbook.xml': strToU8(`<workbook ${S}><sheets><sheet name="Budget" sheetId="1" r:id="rId1"/><sheet name="People" sheetId="2" r:id="rId2"/></sheets></workbook>`),
    'xl/_rels/workbook.xml.rels': strToU8('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="ws" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="ws" Target="/xl/worksheets/sheet2.xml"/></Relationships>'),
    'xl/sharedStrings.xml': strToU8(`<sst ${S}><si><t>Item</t></si><si><t>Cost</t></si><si><t>Paper</t></si></sst>`),
    'xl/worksheets/sheet1.xml': sheet('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>' +
      '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>12.5</v></c></row>'),
    'xl/worksheets/sheet2.xml': sheet('<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c></row><row r="2"><c r="A2" t="inlineStr"><is><t>Ada</t></is></c></row>'),
  });
}

function pdf() {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = 'BT /F1 18 Tf 20 40 Td (Hello PDF) Tj ET';
  objs[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = objs.map((o, i) => {
    const at = out.length;
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

describe('file previews', { timeout: 180_000 }, () => {
  let browser, vault, page;

  before(async () => {
    browser = await launchBrowser({
      home: 'quill-previews-e2e-',
      args: chromiumArgs.filter((a) => a !== '--headless').concat('--autoplay-policy=no-user-gesture-required'),
      viewport: { width: 1100, height: 720 },
    });
    vault = join(browser.home, 'Documents', 'vault');
    mkdirSync(vault, { recursive: true });
    writeFileSync(join(vault, 'Welcome.md'), '# Welcome\n');
    writeFileSync(join(vault, 'picture.png'), png(64, 40, [220, 80, 40]));
    writeFileSync(join(vault, 'broken.md'), png(8, 8, [0, 0, 0]));
    writeFileSync(join(vault, 'plan.docx'), docx());
    writeFileSync(join(vault, 'budget.xlsx'), xlsx());
    writeFileSync(join(vault, 'paper.pdf'), pdf());
    writeFileSync(join(vault, 'table.csv'), 'name,qty\n"a ""quoted"" b",3\nplain,4\n');
    writeFileSync(join(vault, 'script.py'), 'def hello():\n    return "hi"\n');
    writeFileSync(join(vault, '0123456789abcdef.zip'), zipSync({ 'a.txt': strToU8('a') }));
    const host = browser.startHost();
    page = await browser.context.newPage();
    await page.goto(await host.url);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
  });

  after(() => browser?.close());

  async function click(name) {
    const row = page.locator(`.tree-row[title="${name}"], [role="treeitem"][title="${name}"], [data-path="${name}"][role="treeitem"]`).first();
    await row.waitFor({ timeout: 15_000 });
    await row.click();
  }
  async function open(name) {
    await click(name);
    await page.locator(`.file-preview[data-path="${name}"]`).waitFor({ timeout: 10_000 });
  }
  const shot = (name) => shotOf(page, name);

  it('shows a PNG, zooms it and opens the lightbox', async () => {
    await open('picture.png');
    const img = page.locator('.file-preview-canvas img');
    await page.waitForFunction(() => document.querySelector('.file-preview-canvas img')?.naturalWidth === 64, null, { timeout: 10_000 });
    await shot('image');
    await page.keyboard.press('Control+Equal');
    await page.locator('.file-preview-zoom', { hasText: '125%' }).waitFor({ timeout: 5_000 });
    await page.keyboard.press('Control+0');
    await page.locator('.file-preview-zoom').waitFor({ state: 'detached', timeout: 5_000 });
    await img.click();
    const box = page.locator('.image-lightbox[role="dialog"][aria-label="picture.png"]');
    await box.waitFor({ timeout: 5_000 });
    await shot('lightbox');
    await page.keyboard.press('Escape');
    await box.waitFor({ state: 'detached', timeout: 5_000 });
  });

  it('renders a Word document as sanitised nodes', async () => {
    await open('plan.docx');
    const pageEl = page.locator('.file-preview-page');
    await pageEl.locator('h1', { hasText: 'Quarterly plan' }).waitFor({ timeout: 15_000 });
    assert.equal(await pageEl.locator('strong').textContent(), 'Bold words');
    assert.match(await pageEl.textContent(), /Hello from Word <script>/);
    assert.equal(await pageEl.locator('script').count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await shot('docx');
  });

  it('shows a workbook as a table with one tab per sheet', async () => {
    await open('budget.xlsx');
    const table = page.locator('.file-preview-xlsx table');
    await table.waitFor({ timeout: 15_000 });
    assert.deepEqual(await table.locator('thead th').allTextContents(), ['#', 'Item', 'Cost']);
    assert.deepEqual(await table.locator('tbody tr').first().locator('td').allTextContents(), ['2', 'Paper', '12.5']);
    assert.equal(await page.locator('.file-preview-xlsx .data-table-footer').textContent(), '2 rows');
    await shot('xlsx');
    await page.getByRole('tab', { name: 'People' }).click();
    await table.locator('td', { hasText: 'Ada' }).waitFor({ timeout: 5_000 });
  });

  it('shows CSV and code previews', async () => {
    await open('table.csv');
    await page.locator('.data-table td', { hasText: 'a "quoted" b' }).waitFor({ timeout: 10_000 });
    await open('script.py');
    await page.locator('.file-preview-code .cm-content', { hasText: 'def hello' }).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('.file-preview-code .cm-content').getAttribute('contenteditable'), 'false');
    await page.waitForFunction(() => document.querySelectorAll('.file-preview-code .cm-line span').length > 0, null, { timeout: 10_000 });
    await shot('code');
  });

  it('shows the file card with the hash chip for other files', async () => {
    await open('0123456789abcdef.zip');
    const card = page.locator('.file-preview-card');
    await card.waitFor({ timeout: 10_000 });
    assert.equal(await card.locator('.file-preview-hash').getAttribute('title'), 'Content hash (first 16 hex)');
    await page.locator('.file-preview-meta', { hasText: /^ZIP · \d+ B$/ }).waitFor({ timeout: 5_000 });
    assert.ok(await card.getByRole('button', { name: 'Open externally' }).isVisible());
    await shot('card');
  });

  it('shows a note-named file that is not text as a file card, with no error and no dead tab', async () => {
    await open('broken.md');
    const card = page.locator('.file-preview[data-path="broken.md"] .file-preview-card');
    await card.locator('.file-preview-reason', { hasText: "This file isn't text, so it can't be opened as a note." }).waitFor();
    await page.locator('.file-preview-meta', { hasText: /^MD · \d+ B$/ }).waitFor({ timeout: 5_000 });
    await shot('not-text-note');
    await click('Welcome.md');
    await page.locator('.note-editor[data-ready="true"][data-path="Welcome.md"]').waitFor({ timeout: 10_000 });
    await page.getByRole('tab', { name: /broken/ }).click();
    await card.waitFor({ timeout: 5_000 });
    assert.equal(await page.getByRole('tab', { name: /broken/ }).getAttribute('aria-selected'), 'true');
    assert.equal(await page.locator('.toast').count(), 0);
  });

  it('shows a PDF in a frame served by the asset protocol', async () => {
    const served = page.waitForResponse((r) => decodeURIComponent(r.url()).endsWith('/paper.pdf'), { timeout: 15_000 });
    await open('paper.pdf');
    const frame = page.locator('iframe.file-preview-frame[title="paper.pdf"]');
    await frame.waitFor({ timeout: 10_000 });
    const res = await served;
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'application/pdf');
    // The frame holds the document itself (Chromium's viewer draws it).
    const inFrame = await frame.elementHandle().then((h) => h.contentFrame());
    assert.ok(decodeURIComponent(inFrame.url()).endsWith('/paper.pdf'), inFrame.url());
    if (process.env.QUILL_SHOTS) await page.waitForTimeout(3000);
    await shot('pdf');
  });

  it('plays and seeks a video through byte ranges', async () => {
    // Chromium records a short WebM from a canvas; no download needed.
    const b64 = await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 160;
      c.height = 120;
      const g = c.getContext('2d');
      const rec = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm;codecs=vp8' });
      const parts = [];
      rec.ondataavailable = (e) => parts.push(e.data);
      const done = new Promise((ok) => (rec.onstop = ok));
      rec.start(100);
      const t0 = performance.now();
      await new Promise((ok) => {
        const draw = () => {
          const t = performance.now() - t0;
          g.fillStyle = `hsl(${(t / 10) % 360} 70% 50%)`;
          g.fillRect(0, 0, 160, 120);
          if (t < 2000) requestAnimationFrame(draw);
          else ok();
        };
        draw();
      });
      rec.stop();
      await done;
      const buf = new Uint8Array(await new Blob(parts, { type: 'video/webm' }).arrayBuffer());
      let s = '';
      for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode(...buf.subarray(i, i + 0x8000));
      return btoa(s);
    });
    const bytes = Buffer.from(b64, 'base64');
    assert.ok(bytes.length > 1000, 'a recorded clip');
    writeFileSync(join(vault, 'clip.webm'), bytes);
    await page.reload();

    const ranges = [];
    page.on('request', (r) => {
      if (decodeURIComponent(r.url()).endsWith('/clip.webm') && r.headers().range) ranges.push(r.headers().range);
    });
    const partial = [];
    page.on('response', (r) => {
      if (decodeURIComponent(r.url()).endsWith('/clip.webm')) partial.push(r.status());
    });
    await open('clip.webm');
    const video = page.locator('.file-preview-video video');
    await video.waitFor({ timeout: 10_000 });
    assert.equal(await video.getAttribute('preload'), 'metadata');
    const seeked = await video.evaluate(async (v) => {
      if (v.readyState < 1) await new Promise((ok, fail) => { v.onloadedmetadata = ok; v.onerror = () => fail(new Error('media error')); });
      const wait = new Promise((ok) => (v.onseeked = ok));
      v.currentTime = 1;
      await Promise.race([wait, new Promise((_, fail) => setTimeout(() => fail(new Error('no seek')), 8000))]);
      return v.currentTime;
    });
    assert.ok(seeked > 0.5, `seeked to ${seeked}`);
    assert.ok(ranges.length > 0, 'the element asked for byte ranges');
    assert.ok(partial.includes(206), `partial answers: ${partial}`);

    // And directly: a byte range of the file comes back as 206 with its Content-Range.
    const direct = await page.evaluate(async () => {
      const src = document.querySelector('.file-preview-video video').src;
      const r = await fetch(src, { headers: { Range: 'bytes=10-19' }, credentials: 'include' });
      return { status: r.status, range: r.headers.get('content-range'), length: (await r.arrayBuffer()).byteLength };
    });
    assert.equal(direct.status, 206);
    assert.match(direct.range, new RegExp(`^bytes 10-19/${bytes.length}$`));
    assert.equal(direct.length, 10);
    await shot('video');
  });
});
