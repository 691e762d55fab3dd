#!/usr/bin/env node
// Renders every built-in dashboard template page in Chromium and writes its
// thumbnail to web/public/dashboard-thumbnails/{id}.webp (committed assets).
//   node tools/dashboard-thumbnails.mjs
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const web = join(import.meta.dirname, '../web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');
const pages = join(web, 'public/dashboard-templates');
const out = join(web, 'public/dashboard-thumbnails');

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  // No network: the pages are self-contained, and nothing may come from elsewhere.
  await page.route('**/*', (r) => (r.request().url().startsWith('data:') ? r.continue() : r.abort()));
  for (const file of readdirSync(pages).filter((f) => f.endsWith('.html')).sort()) {
    await page.setContent(readFileSync(join(pages, file), 'utf8'), { waitUntil: 'load' });
    const png = await page.screenshot({ type: 'png' });
    // Chromium encodes WebP through a canvas: scaled to 480 × 320.
    const webp = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = 480;
      c.height = 320;
      c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
      return c.toDataURL('image/webp', 0.8).split(',')[1];
    }, png.toString('base64'));
    writeFileSync(join(out, file.replace(/\.html$/, '.webp')), Buffer.from(webp, 'base64'));
  }
} finally {
  await browser.close();
}
