// End-to-end: a change sync decided alone waits in the review after a restart;
// its copy opens read-only, the comparison switches between side by side and
// unified at 720 px, and restoring the copy puts its text into the note on disk.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { appWindow, createVaultInPicker, expectOn, lastVaultPath, launchBrowser, pageErrors, shot, untilOn } from './support.mjs';

const STAMP = '2025-03-04T05-06-07-008Z';
const NOTE = '# Plan\n\nfirst draft\n';
const COPY = '# Plan\n\nthe text kept on this device\nwith a second line\n';

describe('change review', { timeout: 150_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser({ home: 'quill-review-', ...appWindow });
  });
  after(() => browser?.close());

  it('lists a recovery copy, compares it by width and restores it into the note on disk', async () => {
    const host = browser.startHost();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await createVaultInPicker(page, 'Review Notes');
    const vault = await lastVaultPath(page);
    writeFileSync(join(vault, 'plan.md'), NOTE);
    const copyFile = join(vault, '.context', 'trash', STAMP, 'plan.md');
    mkdirSync(join(vault, '.context', 'trash', STAMP), { recursive: true });
    writeFileSync(copyFile, COPY);
    // A copy no change points to: only the activity feed lists it.
    const loose = join(vault, '.context', 'trash', '2025-03-05T01-02-03-004Z', 'old.md');
    mkdirSync(join(loose, '..'), { recursive: true });
    writeFileSync(loose, '# Old\n\nset aside earlier\n');
    // What the last session left unresolved: access went away and the text was kept here.
    await page.evaluate(([k, v]) => localStorage.setItem(k, v), [`pelmar.review.v1:${vault}`, JSON.stringify({
      items: [{ kind: 'keptLocally', path: 'plan.md', at: Date.now() - 60_000, detail: `.context/trash/${STAMP}/plan.md` }], resolved: [],
    })]);
    await page.reload();
    await page.locator('.tree-row', { hasText: 'plan' }).first().waitFor({ timeout: 15_000 });

    await page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    await page.getByRole('dialog', { name: 'Panel' }).getByRole('button', { name: 'Review changes (1)' }).click();
    await page.keyboard.press('Escape');
    const list = page.getByRole('region', { name: 'Changes to review' });
    await list.getByText('1 of 1 to review').waitFor({ timeout: 10_000 });
    const row = list.getByRole('option');
    await untilOn(page, async () => (await row.textContent()).includes('+1 −2 lines · Pending'), 'the row counts the changed lines');
    assert.match(await row.textContent(), /^Kept on this device\s*plan\.md/);

    // 1200 px leave the comparison under 720 px: unified; wider, side by side; and back.
    const body = page.locator('.compare-body');
    await page.locator('.compare-body[data-layout="unified"] .cm-editor').waitFor({ timeout: 10_000 });
    await shot(page, 'review-1-unified');
    await page.setViewportSize({ width: 1700, height: 760 });
    await page.locator('.compare-body[data-layout="split"] .cm-mergeView').waitFor({ timeout: 10_000 });
    assert.ok((await body.boundingBox()).width >= 720);
    await shot(page, 'review-2-split');
    await page.setViewportSize(appWindow.viewport);
    await page.locator('.compare-body[data-layout="unified"] .cm-editor').waitFor({ timeout: 10_000 });
    assert.ok((await body.boundingBox()).width < 720);

    // The copy opens in its own read-only tab; the review tab is still there.
    await page.getByRole('button', { name: 'Open copy' }).click();
    const copyTab = page.getByRole('tab', { name: /^plan \(copy from / });
    await copyTab.waitFor();
    assert.equal(await copyTab.getAttribute('aria-selected'), 'true');
    const textTab = page.locator('.recovery-tab');
    await textTab.getByText('Read-only').waitFor();
    assert.match(await textTab.locator('.recovery-sub').textContent(), new RegExp(`\\.context/trash/${STAMP}/plan\\.md`));
    await untilOn(page, async () => (await textTab.locator('.cm-content').textContent()).includes('the text kept on this device'), 'the copy text shows');
    await page.getByRole('tab', { name: 'Review changes' }).click();

    await page.getByRole('button', { name: 'Restore this copy' }).click();
    await untilOn(page, () => readFileSync(join(vault, 'plan.md'), 'utf8') === COPY, 'the note on disk holds the copy', 15_000);
    await list.getByText('All resolved').waitFor({ timeout: 10_000 });
    assert.match(await row.textContent(), /Copy restored/);
    assert.equal(existsSync(copyFile), false, 'the restored copy is deleted');
    assert.equal(await copyTab.count(), 0, 'the copy tab closed with its copy');
    await page.locator('.tab[title="plan.md"]').click();
    await untilOn(page, async () => (await page.locator('.note-editor[data-path="plan.md"] .cm-content').textContent()).includes('with a second line'), 'the note shows the restored text');
    await shot(page, 'review-3-restored');

    // From the activity feed, the loose copy comes back as a new note beside where it was.
    await expectOn(page, 'the panel button after the restore', () => page.getByRole('button', { name: /^Panel(,|$)/ }).click({ timeout: 10_000 }));
    const feed = page.getByRole('dialog', { name: 'Panel' });
    const copyRow = feed.locator('.activity-row.type-copy', { hasText: 'old.md' });
    await copyRow.locator('.activity-head').click();
    await copyRow.getByText('Local text sync set aside on this device, in .context/trash. It never syncs.').waitFor();
    await copyRow.getByRole('button', { name: 'Restore or delete this copy' }).click();
    await shot(page, 'review-4-activity');
    await page.getByRole('menuitem', { name: 'Restore as a new note' }).click();
    const recovered = join(vault, 'old (recovered).md');
    await untilOn(page, () => existsSync(recovered) && readFileSync(recovered, 'utf8') === '# Old\n\nset aside earlier\n', 'the recovered note on disk', 15_000);
    await page.locator('.note-editor[data-path="old (recovered).md"]').waitFor({ timeout: 10_000 });
    assert.ok(existsSync(loose), 'restoring as a new note keeps the copy');
    await copyRow.getByRole('button', { name: 'Restore or delete this copy' }).click();
    await page.getByRole('menuitem', { name: 'Delete copy' }).click();
    await untilOn(page, () => !existsSync(loose), 'the deleted copy gone from disk');
    await copyRow.waitFor({ state: 'detached', timeout: 10_000 });

    // The close-tab key closes the review tab that is showing, not the note beneath it.
    await page.getByRole('tab', { name: 'Review changes' }).click();
    await page.keyboard.press('Control+w');
    await page.getByRole('tab', { name: 'Review changes' }).waitFor({ state: 'detached', timeout: 5_000 });
    assert.equal(await page.locator('.tab[title="old (recovered).md"]').getAttribute('aria-selected'), 'true');
    assert.deepEqual(errors, []);
  });
});
