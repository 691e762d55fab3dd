// End-to-end: the tab strip with few and with many tabs, driven by the mouse and keyboard.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, launchBrowser, pageErrors, shot } from './support.mjs';

// Where an element sits against the strip's visible box, and whether the
// pointer would land on it at its centre.
function placeOf(locator) {
  return locator.evaluate((el) => {
    const strip = el.closest('.header').getBoundingClientRect();
    const scroller = el.closest('[role="tablist"]')?.getBoundingClientRect() ?? strip;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return {
      inside: r.left >= scroller.left - 0.5 && r.right <= scroller.right + 0.5 && r.left >= strip.left && r.right <= strip.right,
      reachable: !!hit && el.contains(hit),
      width: r.width,
    };
  });
}

// In the page: there are `n` tabs and the last one is active.
function lastTabActive(n) {
  const tabs = document.querySelectorAll('[role="tab"]');
  return tabs.length === n && tabs[n - 1].getAttribute('aria-selected') === 'true';
}

describe('tab strip', { timeout: 150_000 }, () => {
  let browser;

  before(async () => {
    browser = await launchBrowser({ home: 'quill-tabs-', ...appWindow });
  });
  after(() => browser?.close());

  it('keeps "+" drawn and in view, and scrolls overflowing tabs with the active one in view', async () => {
    const host = browser.startHost();
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await createVaultInPicker(page, 'Tab Harbour');
    await page.getByRole('tab', { name: /Welcome/ }).waitFor({ timeout: 15_000 });
    const newNote = page.getByRole('button', { name: 'New note', exact: true }).and(page.locator('.new-tab'));
    const tabs = page.getByRole('tab');
    const active = page.locator('[role="tab"][aria-selected="true"]');

    // The button draws its plus as a line icon, not as a font glyph.
    assert.equal(await newNote.locator('svg path').count(), 1);
    assert.equal((await newNote.textContent()).trim(), '');
    const headerShot = (name) => shot(page, name, page.locator('.header'));
    await headerShot('tabs-1-few-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await headerShot('tabs-2-few-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // Many new notes, each one opened as the active tab by a click on "+".
    for (let i = 1; i <= 14; i++) {
      await newNote.click();
      await tabs.nth(i).waitFor({ timeout: 10_000 });
      await page.waitForFunction(lastTabActive, i + 1, { timeout: 10_000 });
      const plus = await placeOf(newNote);
      assert.ok(plus.inside && plus.reachable, `"+" in view after ${i} new notes: ${JSON.stringify(plus)}`);
      const at = await placeOf(active);
      assert.ok(at.inside && at.reachable, `the new tab ${i} in view: ${JSON.stringify(at)}`);
    }
    const count = await tabs.count();
    assert.equal(count, 15);
    const strip = page.getByRole('tablist', { name: 'Open files' });
    assert.ok(await strip.evaluate((el) => el.scrollWidth > el.clientWidth), 'the tabs overflow the strip');
    assert.equal((await placeOf(tabs.first())).inside, false, 'the first tab scrolled out of view');
    await headerShot('tabs-3-many-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await headerShot('tabs-4-many-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // The wheel over the strip brings the first tab back; a click opens it.
    const box = await strip.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 40 && !(await placeOf(tabs.first())).inside; i++) await page.mouse.wheel(0, -120);
    const first = await placeOf(tabs.first());
    assert.ok(first.inside && first.reachable, `the first tab reachable: ${JSON.stringify(first)}`);
    await tabs.first().click();
    await page.waitForFunction(() => document.querySelector('.cm-note-title-input')?.value === 'Welcome', null, { timeout: 10_000 });
    assert.equal(await tabs.first().getAttribute('aria-selected'), 'true');
    await headerShot('tabs-5-first-active');

    // Ctrl+Shift+Tab from the first tab wraps to the last, which scrolls into view.
    await page.locator('.cm-note-title-input').click();
    await page.keyboard.press('Control+Shift+Tab');
    await page.waitForFunction(lastTabActive, count, { timeout: 10_000 });
    await page.waitForFunction(() => {
      const s = document.querySelector('[role="tablist"]').getBoundingClientRect();
      const r = document.querySelector('[role="tab"][aria-selected="true"]').getBoundingClientRect();
      return r.left >= s.left - 0.5 && r.right <= s.right + 0.5;
    }, null, { timeout: 5_000 });
    const last = await placeOf(active);
    assert.ok(last.inside && last.reachable, `the last tab in view: ${JSON.stringify(last)}`);
    assert.ok((await placeOf(newNote)).reachable);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
