// A new user's first steps in a vault of 42 notes, in Chromium against the
// headless host: renaming through the inline title, dropping files, the graph,
// the template gallery, a Projects dashboard and the vault settings' Dashboards
// page. Screenshots of the graph, the gallery and a dialog stay in the build folder.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, chromiumArgs, launchBrowser, openVault, pageErrors, program, until, untilOn } from './support.mjs';

const gpuArgs = [...chromiumArgs, '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
const keep = (name) => join(dirname(program), `firstuse-${name}.png`);

// 42 notes: a ring of 36 with a few hubs, three projects with a status, an inbox and two loose ones.
function writeVault(vault) {
  const put = (path, text) => {
    mkdirSync(dirname(join(vault, path)), { recursive: true });
    writeFileSync(join(vault, path), text);
  };
  for (let i = 1; i <= 36; i++) {
    const links = [`Topic ${(i % 36) + 1}`];
    if (i % 6 === 0) links.push(...[1, 2, 3, 4].map((k) => `Topic ${((i + k * 7) % 36) + 1}`));
    put(`Topics/Topic ${i}.md`, `# Topic ${i}\n\n${links.map((l) => `[[${l}]]`).join(' ')}\n`);
  }
  put('Projects/Harbour.md', '---\nstatus: active\nowner: Mara\nnext: Order the buoys\n---\nThe harbour survey. [[Topic 1]]\n');
  put('Projects/Lighthouse.md', '---\nstatus: waiting\nowner: Ilse\nnext: Permit from the council\n---\nLamp repair. [[Topic 2]]\n');
  put('Projects/Ferry.md', '---\nstatus: done\nowner: Mara\n---\nTimetable done. [[Topic 3]]\n');
  put('Inbox.md', '---\ntags: [triage]\nsource: phone\n---\nThings to sort.\n');
  put('Loose one.md', 'Nothing links here.\n');
  put('Loose two.md', 'Nor here.\n');
}

// Every box of `inner` (a selector inside each element of `outer`) lies within that element's box.
async function boxesInside(locator, inner) {
  return locator.evaluateAll((cards, sel) => cards.flatMap((card) => {
    const c = card.getBoundingClientRect();
    return [...card.querySelectorAll(sel)].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5;
    }).map((el) => `${card.dataset.template}: ${el.className || el.tagName}`);
  }), inner);
}

describe('a new user in a 42-note vault', { timeout: 300_000 }, () => {
  let browser, page, vault, errors;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-firstuse-e2e-', ...appWindow, args: gpuArgs });
    vault = join(browser.home, 'Documents', 'Harbour');
    writeVault(vault);
    const url = await browser.startHost().url;
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    errors = pageErrors(page);
    await page.goto(url);
    assert.equal(await openVault(page, vault), undefined);
    await page.reload();
    await page.locator('.tree-row[data-tree-path="Inbox.md"]').waitFor({ timeout: 20_000 });
  });
  after(async () => {
    assert.deepEqual(errors ?? [], []);
    await browser?.close();
  });

  it('renames a note with front matter through its title and Enter, and sees its properties, not YAML', async () => {
    await page.locator('.tree-row[data-tree-path="Inbox.md"]').click();
    const title = page.locator('.cm-note-title input');
    await title.waitFor();
    await page.locator('.prop-panel').waitFor();
    await title.click();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Triage');
    await page.keyboard.press('Enter');
    await untilOn(page, () => existsSync(join(vault, 'Triage.md')) && !existsSync(join(vault, 'Inbox.md')), 'Triage.md on disk instead of Inbox.md');
    assert.match(readFileSync(join(vault, 'Triage.md'), 'utf8'), /^---\ntags: \[triage\]\nsource: phone\n---\n/);
    await untilOn(page, () => page.evaluate(() => document.querySelector('.cm-note-title input')?.value === 'Triage'), 'the title Triage');
    // The properties show as their table; no line of the editor holds the YAML.
    await page.locator('.prop-panel').waitFor();
    const yaml = await page.locator('.cm-line').evaluateAll((lines) => lines.filter((l) => /^(---|tags:|source:)/.test(l.textContent)).length);
    assert.equal(yaml, 0);
    // The caret went to the body: typing lands after the front matter.
    await page.keyboard.type('First: ');
    await untilOn(page, () => readFileSync(join(vault, 'Triage.md'), 'utf8').includes('---\nFirst: Things to sort.'), 'the typed text after the front matter');
    assert.equal(await page.locator('.cm-line').evaluateAll((lines) => lines.filter((l) => /^(---|tags:)/.test(l.textContent)).length), 0);
  });

  it('drops two files into a note: both stored, each link on its own line', async () => {
    await page.locator('.tree-row[data-tree-path="Loose one.md"]').click();
    const line = page.locator('.cm-line', { hasText: 'Nothing links here.' });
    await line.waitFor();
    const box = await line.boundingBox();
    const png = readFileSync(join(import.meta.dirname, '../public/orla-quill-icon.png'));
    const files = [
      { name: 'chart.png', type: 'image/png', bytes: [...png] },
      { name: 'minutes.pdf', type: 'application/pdf', bytes: [...Buffer.from('%PDF-1.4\n%minutes\n')] },
    ];
    const data = await page.evaluateHandle((fs) => {
      const dt = new DataTransfer();
      for (const f of fs) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
      return dt;
    }, files);
    // The drop lands at the end of the text line.
    const at = { clientX: box.x + box.width - 2, clientY: box.y + box.height / 2 };
    await page.dispatchEvent('.cm-content', 'dragover', { dataTransfer: data, ...at });
    await page.dispatchEvent('.cm-content', 'drop', { dataTransfer: data, ...at });
    const note = join(vault, 'Loose one.md');
    const text = await untilOn(page, () => {
      const t = readFileSync(note, 'utf8');
      return /\.pdf\)/.test(t) && t;
    }, 'both links in the note on disk');
    const stored = readdirSync(join(vault, 'attachments')).sort();
    assert.equal(stored.length, 2);
    const [pdf, image] = [stored.find((n) => n.endsWith('.pdf')), stored.find((n) => n.endsWith('.png'))];
    assert.match(image, /^[0-9a-f]{16}\.png$/);
    assert.match(pdf, /^[0-9a-f]{16}\.pdf$/);
    assert.deepEqual(readFileSync(join(vault, 'attachments', image)), png);
    assert.equal(text, `Nothing links here.\n![chart](/attachments/${image})\n![minutes](/attachments/${pdf})\n`);
  });

  it('the graph comes to rest, labels follow the zoom, and a click opens the note under the pointer', async () => {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+g');
    const view = page.getByRole('dialog', { name: 'Graph view' });
    await view.waitFor();
    await untilOn(page, async () => /^\d+ of 42 notes · \d+ links$/.test((await view.locator('.graph-counts').textContent()) ?? ''), 'the counts of the vault');
    const canvas = view.locator('.graph-canvas');
    const box = await canvas.boundingBox();
    // What the node layer and the label layer show, as a grid of samples.
    const sample = () => page.evaluate(() => {
      const c = document.querySelector('.graph-labels');
      const g = c.getContext('2d');
      const d = g.getImageData(0, 0, c.width, c.height).data;
      let ink = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 40) ink++;
      return ink;
    });
    // The layout cools to rest (the camera stops fitting) within seconds of opening.
    const opened = await page.evaluate(() => performance.now());
    const settled = await untilOn(page, () => page.evaluate(() => performance.getEntriesByName('pelmar:graph:settled').at(-1)?.startTime),
      'the layout at rest', 12_000);
    assert.ok(settled - opened < 10_000, `at rest ${Math.round(settled - opened)} ms after opening`);
    // The default label size shows no labels until something is hovered.
    assert.equal(await sample(), 0);
    await page.screenshot({ path: keep('graph') });

    // A hovered node names itself; a click a moment later opens that very note.
    // The user looks at the picture and points at a node: a coloured disc (not grey text or a
    // one-pixel edge), the largest first. Where no node names itself, the next disc
    // is tried.
    const tip = page.locator('.graph-tooltip');
    const frame = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));
    const discs = async () => page.evaluate(async (png) => {
      const bmp = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (ch) => ch.charCodeAt(0))], { type: 'image/png' }));
      const c = new OffscreenCanvas(bmp.width, bmp.height);
      const g = c.getContext('2d');
      g.drawImage(bmp, 0, 0);
      const { data, width: w, height: h } = g.getImageData(0, 0, bmp.width, bmp.height);
      // Coloured blobs, each pointed at in the middle of its box, largest first.
      const ink = (i) => Math.max(data[i * 4], data[i * 4 + 1], data[i * 4 + 2]) - Math.min(data[i * 4], data[i * 4 + 1], data[i * 4 + 2]) > 80;
      const seen = new Uint8Array(w * h);
      const picked = [];
      for (let start = 0; start < w * h; start++) {
        if (seen[start] || !ink(start)) continue;
        let area = 0, x0 = w, x1 = 0, y0 = h, y1 = 0;
        const todo = [start];
        seen[start] = 1;
        while (todo.length) {
          const p = todo.pop();
          const x = p % w, y = (p - x) / w;
          area++;
          x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
          for (const q of [x > 0 && p - 1, x < w - 1 && p + 1, y > 0 && p - w, y < h - 1 && p + w]) {
            if (q !== false && !seen[q] && ink(q)) { seen[q] = 1; todo.push(q); }
          }
        }
        const bw = x1 - x0 + 1, bh = y1 - y0 + 1;
        if (area >= 20 && area >= 0.5 * bw * bh && Math.max(bw, bh) <= 2 * Math.min(bw, bh)) picked.push([area, (x0 + x1) / 2, (y0 + y1) / 2]);
      }
      picked.sort((m, n) => n[0] - m[0]);
      return picked.slice(0, 12).map(([, x, y]) => [x / devicePixelRatio, y / devicePixelRatio]);
    }, (await canvas.screenshot()).toString('base64'));
    // The layout still breathes a little, so each try looks again before it points.
    let swept = false;
    await untilOn(page, async () => {
      for (let i = 0; i < 3; i++) {
        const spots = await discs();
        if (!spots[i]) return false;
        const [x, y] = spots[i];
        await page.mouse.move(box.x + x - 12, box.y + y - 12);
        await page.mouse.move(box.x + x, box.y + y, { steps: 2 });
        await frame();
        await frame();
        if (!(await until(() => tip.isVisible(), 'a node naming itself', 1_000).then(() => true, () => false))) continue;
        if (await until(async () => (await sample()) > 0, 'the label of the hovered node', 3_000).then(() => true, () => false)) return (swept = true);
      }
      return false;
    }, 'the label of the hovered node', 60_000);
    assert.ok(swept, 'a node under the pointer');
    // The user pauses with the pointer still while the graph breathes; the tooltip names what is under it then.
    await new Promise((r) => setTimeout(r, 1500));
    // What the tooltip names at the very moment of the press (the node may drift on meanwhile).
    await page.evaluate(() => {
      window.__pressed = undefined;
      document.querySelector('.graph-canvas').addEventListener('pointerdown', () => {
        const tip = document.querySelector('.graph-tooltip');
        window.__pressed = tip && !tip.hidden && getComputedStyle(tip).display !== 'none' && getComputedStyle(tip).visibility !== 'hidden' ? tip.textContent : null;
      }, { capture: true, once: true });
    });
    await page.mouse.down();
    await page.mouse.up();
    const named = await page.evaluate(() => window.__pressed);
    if (named) {
      await view.waitFor({ state: 'detached' });
      await untilOn(page, async () => (await page.locator('.cm-note-title input').inputValue().catch(() => '')) === named, `the note ${named} open`);
    } else {
      assert.equal(await view.isVisible(), true, 'a click beside every node opens nothing');
      await page.keyboard.press('Escape');
      await view.waitFor({ state: 'detached' });
    }

    // A larger label size labels every node at this zoom; zoomed far out, the labels go again.
    // The note the click opened keeps its label at any zoom: about one label's ink.
    const quiet = named ? 1500 : 0;
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+g');
    await view.waitFor();
    await page.mouse.move(box.x + 8, box.y + box.height - 40);
    await untilOn(page, async () => (await sample()) <= quiet, 'no labels at the default label size');
    await view.getByRole('button', { name: 'Graph settings' }).click();
    await view.getByRole('slider', { name: 'Labels' }).fill('2');
    await view.getByRole('button', { name: 'Graph settings' }).click();
    await untilOn(page, async () => (await sample()) > 2000, 'labels beside the nodes');
    await page.screenshot({ path: keep('graph-labels') });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 4; i++) await page.mouse.wheel(0, 300);
    await page.mouse.move(box.x + 8, box.y + box.height - 40);
    await untilOn(page, async () => (await sample()) <= quiet, 'no labels zoomed far out');
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
  });

  it('the template gallery keeps its cards in their borders, each with its own picture; Projects lists the statuses', async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: {} })));
    const dialog = page.getByRole('dialog', { name: 'New dashboard' });
    await dialog.waitFor();
    const cards = dialog.locator('.template-card');
    assert.equal(await cards.count(), 26);
    await dialog.locator('img.template-thumb').evaluateAll((imgs) => Promise.all(imgs.map((i) => (i.loading = 'eager', i.decode()))));
    assert.deepEqual(await boxesInside(cards, '*'), []);
    // Every thumbnail is a different picture.
    const prints = await dialog.locator('img.template-thumb').evaluateAll((imgs) => imgs.map((img) => {
      const c = document.createElement('canvas');
      c.width = 48;
      c.height = 32;
      c.getContext('2d').drawImage(img, 0, 0, 48, 32);
      return c.toDataURL();
    }));
    assert.equal(new Set(prints).size, 26);
    await page.screenshot({ path: keep('gallery') });

    await dialog.locator('[data-template="orla-quill-projects"]').getByRole('button', { name: /Use template|Selected/ }).click();
    const setup = page.getByRole('dialog', { name: 'Set up Projects' });
    await setup.getByRole('button', { name: 'Add to vault' }).click();
    await page.getByRole('dialog', { name: 'Your dashboard is ready' }).getByRole('button', { name: 'Done' }).click();
    assert.match(readFileSync(join(vault, 'Dashboards/Projects.html'), 'utf8'), /content="orla-quill-projects"/);
    const frame = page.frameLocator('.dashboard-view[data-path="Dashboards/Projects.html"] iframe.html-frame');
    await frame.locator('#active', { hasText: '1' }).waitFor({ timeout: 20_000 });
    assert.deepEqual(await Promise.all(['#active', '#waiting', '#done'].map((s) => frame.locator(s).textContent())), ['1', '1', '1']);
    const rows = await frame.locator('#notes tr').evaluateAll((trs) => trs.slice(1).map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.sort(), [
      ['Ferry', 'done', 'Mara', ''],
      ['Harbour', 'active', 'Mara', 'Order the buoys'],
      ['Lighthouse', 'waiting', 'Ilse', 'Permit from the council'],
    ]);
    // The page keeps a margin from the frame's edges.
    const inset = await frame.locator('h1').evaluate((h) => h.getBoundingClientRect().left);
    assert.ok(inset >= 16, `heading ${inset}px from the left edge`);
    await page.screenshot({ path: keep('projects') });

    // Shortcuts still work while the dashboard page has the keyboard.
    await frame.locator('h1').click();
    await page.keyboard.press('Control+g');
    const graph = page.getByRole('dialog', { name: 'Graph view' });
    await graph.waitFor();
    await page.keyboard.press('Escape');
    await graph.waitFor({ state: 'detached' });
  });

  it('vault settings show Home & dashboards on their Dashboards page', async () => {
    await page.locator('.vault-name-btn').click();
    await page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Local vault settings' });
    await dialog.getByRole('button', { name: 'Dashboards' }).click();
    const section = dialog.getByRole('region', { name: 'Home & dashboards' });
    await section.getByText('Choose a dashboard for your Home. Preview a design, then make it yours with Claude or Codex.').waitFor();
    assert.equal(await dialog.getByText('Nothing to set here yet.').count(), 0);
    assert.equal(await dialog.locator('.template-card').count(), 26);
    assert.deepEqual(await boxesInside(dialog.locator('.template-card'), '*'), []);
    await page.screenshot({ path: keep('settings-dashboards') });
    // The Projects file exists: using its template makes it the Home.
    await dialog.locator('[data-template="orla-quill-projects"]').getByRole('button', { name: 'Use template' }).click();
    await page.locator('#vault-sidebar section[aria-label="Home"] .tree-name', { hasText: 'Projects' }).waitFor();
    // A template without a file is set up as the Home in the new-dashboard dialog.
    await dialog.locator('[data-template="orla-quill-journal"]').getByRole('button', { name: 'Use template' }).click();
    await dialog.waitFor({ state: 'detached' });
    const setup = page.getByRole('dialog', { name: 'Set up Journal' });
    await setup.getByRole('button', { name: 'Set as Home' }).click();
    await setup.waitFor({ state: 'detached' });
    assert.equal(existsSync(join(vault, 'Dashboards/Journal.html')), true);
    await page.locator('#vault-sidebar section[aria-label="Home"] .tree-name', { hasText: 'Journal' }).waitFor();
  });
});
