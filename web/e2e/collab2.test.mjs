// End-to-end: two people on one team vault, each on their own device (browser,
// headless host and home) against one collaboration stand-in: each other's
// avatar, caret and pings in a note, a version previewed and reverted, an
// owner's lock making the other's note view-only, push
// to talk with Chromium's fake microphone, the vault's appearance reaching the
// other page, publishing a note to the web, an invitation accepted from the
// invitee's menu, a folder dragged to No access on the owner's board, and
// "Make local only" waiting for the vault's name.
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createVaultInPicker, shot, startCollabServer, until } from './support.mjs';
import { PASSWORD, syncedDevice } from './devices.mjs';

const MEDIA = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];

describe('two people in one vault', { timeout: 300_000 }, () => {
  let server;
  let a;
  let b;
  let team;
  const browsers = [];

  before(async () => {
    server = await startCollabServer();
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
    team = { orgId: org.id, vaultId, token: (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token };
    a = await syncedDevice(server, { prefix: 'quill-collab2-a-', email: 'ada@example.test', orgId: org.id, files: { 'plan.md': '# Plan\n\nfirst line\n', 'Plans/q3.md': '# Q3\n' }, args: MEDIA, browsers });
    await until(async () => ((await server.control('GET', '/state')).counts.notes ?? 0) >= 2, 'the notes registered from the first device', 60_000);
    b = await syncedDevice(server, { prefix: 'quill-collab2-b-', email: 'bea@example.test', orgId: org.id, args: MEDIA, browsers });
    await until(() => existsSync(join(b.folder, 'plan.md')), 'the note on the second device', 90_000);
  });
  after(async () => {
    for (const x of browsers) await x.close();
    await server?.stop();
  });

  const openPlan = async (d) => {
    await d.page.locator('.tree-row[data-tree-path="plan.md"]').click({ timeout: 30_000 }).catch(async (e) => {
      await shot(d.page, 'collab2-open-plan');
      console.log(d.logs.filter((x) => /sync|registry|tree|vault/i.test(x)).slice(-40).join('\n'));
      throw e;
    });
    await d.page.locator('.note-editor[data-ready="true"][data-path="plan.md"]').waitFor({ timeout: 30_000 });
  };

  it("shows the other's avatar and caret in the note, and a ping arrives as a toast", async () => {
    await openPlan(a);
    await openPlan(b);
    await a.page.locator('.note-editor[data-path="plan.md"] .cm-content').click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type('Ada was here');
    await b.page.locator('.note-editor[data-path="plan.md"] .cm-content', { hasText: 'Ada was here' }).waitFor({ timeout: 30_000 });
    const bar = b.page.locator('.presence-bar').first();
    await until(async () => /Ada/.test((await bar.count()) ? ((await bar.getAttribute('aria-label')) ?? '') : ''), "Ada's avatar on the second device", 30_000);
    await b.page.locator('.note-editor[data-path="plan.md"] .cm-remoteCaretLayer .cm-remoteCaret-label', { hasText: 'Ada' }).first().waitFor({ timeout: 30_000 });
    await shot(b.page, 'collab2-0-presence');
    await bar.hover();
    const roster = b.page.locator('.peer-roster');
    await roster.locator('li', { hasText: 'Ada' }).getByRole('button', { name: 'Ping' }).click();
    await a.page.locator('.toast', { hasText: '🔔 Bea pinged you' }).waitFor({ timeout: 30_000 });
  });

  it('hovering a version previews it, and reverting changes the note on both sides', async () => {
    const notes = await (await fetch(`${server.url}/api/notes?vaultId=${team.vaultId}`, { headers: { authorization: `Bearer ${team.token}` } })).json();
    const plan = notes.notes.find((n) => n.relPath === 'plan.md');
    // the server keeps the text as it is now as a version
    await server.control('POST', '/versions', { docId: plan.id });
    const editorOf = (d) => d.page.locator('.note-editor[data-path="plan.md"] .cm-content');
    await editorOf(a).click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type(' and then more');
    await editorOf(b).filter({ hasText: 'and then more' }).waitFor({ timeout: 30_000 });

    await a.page.getByRole('button', { name: /^Panel(,|$)/ }).click();
    const panel = a.page.getByRole('dialog', { name: 'Panel' });
    await panel.getByRole('button', { name: 'Version history' }).click();
    const row = panel.locator('.version-row[data-version]').first();
    await row.waitFor({ timeout: 15_000 });
    await row.hover();
    const preview = a.page.locator('.version-preview');
    await preview.getByText('Ada was here').waitFor({ timeout: 15_000 });
    assert.equal(await preview.getByText('and then more').count(), 0);
    await shot(a.page, 'collab2-v-preview');
    await row.getByRole('button', { name: 'Revert' }).click();
    for (const d of [a, b]) {
      await until(async () => !(await editorOf(d).textContent()).includes('and then more'), 'the reverted text in the editor', 30_000);
      assert.match(await editorOf(d).textContent(), /Ada was here/);
    }
    // the text before the revert is a version of its own
    await panel.locator('.version-row[data-version]', { hasText: 'Before revert' }).waitFor({ timeout: 15_000 });
    await panel.getByRole('listbox', { name: 'Versions' }).press('Escape');
    await panel.waitFor({ state: 'detached' });
  });

  it("an owner's lock turns the other's open note view-only with the banner", async () => {
    const rest = async (method, path, body) => {
      const res = await fetch(`${server.url}${path}`, { method, headers: { authorization: `Bearer ${team.token}`, 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
      return res.status === 204 ? null : res.json();
    };
    const plan = (await rest('GET', `/api/notes?vaultId=${team.vaultId}`)).notes.find((n) => n.relPath === 'plan.md');
    const banner = b.page.locator('.note-editor-pane:has(.note-editor[data-path="plan.md"]) .editor-lockbanner');
    assert.equal(await banner.count(), 0);
    // the owner locks the note for everyone (the server tells the members to re-read their rights)
    const share = await rest('POST', '/api/shares', { resourceType: 'note', resourceId: plan.id, permission: 'locked', principalType: 'organization', principalId: team.orgId });
    await banner.getByText('View-only access').waitFor({ timeout: 30_000 });
    await b.page.locator('.tree-row[data-tree-path="plan.md"] .lock-icon').waitFor({ timeout: 15_000 });
    const before = await b.page.locator('.note-editor[data-path="plan.md"] .cm-content').textContent();
    await b.page.locator('.note-editor[data-path="plan.md"] .cm-content').click();
    await b.page.keyboard.type('Bea tries');
    assert.equal(await b.page.locator('.note-editor[data-path="plan.md"] .cm-content').textContent(), before);
    await shot(b.page, 'collab2-lock');
    await rest('DELETE', `/api/shares/${share.id}`);
    await banner.waitFor({ state: 'detached', timeout: 30_000 });
  });

  it('holding the talk button shows the speaker on the other side until the burst ends', async () => {
    const talk = a.page.locator('.talk-btn');
    await talk.waitFor({ timeout: 30_000 });
    await b.page.locator('.talk-btn').waitFor({ timeout: 30_000 });
    const heard = b.page.locator('.talk-status', { hasText: 'Ada is talking' });
    // frames before the channel is ready are dropped: press again until one gets through
    await until(async () => {
      await talk.hover();
      await a.page.mouse.down();
      try {
        await heard.waitFor({ timeout: 5_000 });
        return true;
      } catch {
        return false;
      } finally {
        if (!(await heard.count())) await a.page.mouse.up();
      }
    }, 'Ada heard on the second device', 90_000);
    assert.equal(await talk.getAttribute('aria-pressed'), 'true');
    assert.equal(await b.page.locator('.talk-btn').getAttribute('aria-label'), 'Ada is talking. Press and hold to talk');
    await shot(b.page, 'collab2-1-talking');
    await a.page.mouse.up();
    await until(async () => (await talk.getAttribute('aria-pressed')) === 'false', 'the talk button released');
    await heard.waitFor({ state: 'detached', timeout: 15_000 });
    assert.match(await b.page.locator('.talk-btn').getAttribute('aria-label'), /^Push to talk$/);
  });

  it("a vault appearance change reaches the other person's page", async () => {
    await openPlan(b);
    // what Bea sees of the six settings, from her page's computed styles
    const looks = () => b.page.evaluate(() => {
      const glyph = document.querySelector('.tree-row[data-tree-path="Plans"] .tree-glyph');
      return {
        theme: document.documentElement.getAttribute('data-theme'),
        textSize: getComputedStyle(document.documentElement).getPropertyValue('--editor-font-size').trim(),
        measure: getComputedStyle(document.querySelector('.editor-area')).getPropertyValue('--editor-measure').trim(),
        lineNumbers: document.querySelectorAll('.cm-lineNumbers .cm-gutterElement').length > 0,
        folderColoured: !!glyph && glyph.style.color !== '',
      };
    });
    const before = await looks();
    assert.deepEqual([before.measure, before.lineNumbers, before.folderColoured], ['100%', false, true]);
    await a.page.locator('.vault-name-btn').click();
    await a.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = a.page.getByRole('dialog', { name: 'Vault settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Appearance' }).click();
    const slider = dialog.getByRole('slider', { name: 'Text size' });
    await slider.waitFor({ timeout: 10_000 });
    await slider.fill('20');
    await until(async () => (await looks()).textSize === '20px', 'the text size on the second page', 30_000);
    assert.notEqual(before.textSize, '20px');
    // the other five defaults travel the same way
    const theme = dialog.getByRole('button', { name: /^Theme: / });
    const want = before.theme === 'dark' ? 'Light' : 'Dark';
    // each click steps the theme on once its label shows the step before, else a slow page is stepped past it
    for (let i = 0, label; i < 3 && !(label = await theme.getAttribute('aria-label')).startsWith(`Theme: ${want}.`); i++) {
      await theme.click();
      await until(async () => (await theme.getAttribute('aria-label')) !== label, 'the theme stepped on');
    }
    await dialog.getByLabel('Content width').fill('60');
    await dialog.getByText('60 characters').waitFor();
    await dialog.getByRole('switch', { name: 'Line numbers' }).click();
    await dialog.getByRole('switch', { name: 'Automatic file colors' }).click();
    await dialog.getByLabel('Properties in document').selectOption('source');
    const applied = { theme: want.toLowerCase(), textSize: '20px', measure: '60ch', lineNumbers: true, folderColoured: false };
    let seen = null;
    await until(async () => JSON.stringify((seen = await looks())) === JSON.stringify(applied), 'the vault defaults on the second page', 30_000)
      .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(seen)}`));
    // the line-number gutter wears the page's colours, not a light strip in the dark
    assert.equal(await b.page.locator('.cm-gutters').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgba(0, 0, 0, 0)');
    await shot(b.page, 'collab2-2-appearance');
    await a.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    // Bea's own Appearance page shows the vault's choice for how properties read
    await b.page.locator('.account-bar').click();
    await b.page.getByRole('menuitem', { name: /Account settings/ }).click();
    const mine = b.page.getByRole('dialog', { name: 'Account settings' });
    await mine.getByRole('button', { name: 'Appearance' }).click();
    assert.equal(await mine.getByLabel('Properties in document').inputValue(), 'source');
    await mine.getByRole('button', { name: 'Close settings' }).click();
    await mine.waitFor({ state: 'detached' });
  });

  it('publishes the open note to the web and turns it off again', async () => {
    await a.page.getByRole('button', { name: 'Share this note' }).click();
    const share = a.page.getByRole('dialog', { name: 'Share plan.md' });
    const publish = share.getByRole('switch', { name: 'Publish to the web' });
    await until(async () => await publish.isEnabled(), 'the public link state read');
    assert.equal(await publish.isChecked(), false);
    await publish.click();
    const field = share.getByRole('textbox', { name: 'Public link' });
    await field.waitFor({ timeout: 15_000 });
    assert.match(await field.inputValue(), new RegExp(`^${server.url}/public/`));
    await shot(a.page, 'collab2-3-published', share);
    await publish.click();
    await a.page.locator('.toast', { hasText: 'Public link turned off — the old link no longer works' }).waitFor({ timeout: 15_000 });
    await field.waitFor({ state: 'detached' });
    await share.getByRole('button', { name: 'Close' }).click();
    // the server says so too: opened again, the switch is off
    await a.page.getByRole('button', { name: 'Share this note' }).click();
    await until(async () => await publish.isEnabled(), 'the public link state read again');
    assert.equal(await publish.isChecked(), false);
    await share.getByRole('button', { name: 'Close' }).click();
  });

  it("an invitation to a third person's address, accepted from their menu, brings them the vault", async () => {
    await server.control('POST', '/accounts', { email: 'cy@example.test', password: PASSWORD, name: 'Cy' });
    const c = await syncedDevice(server, { prefix: 'quill-collab2-c-', email: 'cy@example.test', browsers });
    await a.page.locator('.vault-name-btn').click();
    await a.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = a.page.getByRole('dialog', { name: 'Vault settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Members and access' }).click();
    await dialog.getByRole('button', { name: 'Invite people' }).click();
    const invite = a.page.getByRole('dialog', { name: 'Invite people' });
    await invite.getByLabel('Email addresses').fill('cy@example.test,');
    await invite.getByRole('button', { name: 'Send invite' }).click();
    // the stand-in sends no mail: the link is shown to share by hand
    await invite.getByText("Invitation created — this server doesn't send email, so share this link with cy@example.test:").waitFor({ timeout: 15_000 });
    await invite.getByRole('button', { name: 'Done' }).click();
    await a.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // signed in with no vault yet: a local one of their own holds the account menu
    await createVaultInPicker(c.page, 'Cy notes');
    const bar = c.page.locator('.account-bar');
    await bar.click({ timeout: 15_000 });
    const accept = c.page.getByRole('button', { name: 'Accept' });
    await accept.waitFor({ timeout: 15_000 });
    await shot(c.page, 'collab2-4-invited');
    await accept.click();
    await c.page.locator('.vault-name-btn', { hasText: 'Team' }).waitFor({ timeout: 30_000 });
    await c.page.locator('.tree-row[data-tree-path="plan.md"]').waitFor({ timeout: 60_000 });
    assert.deepEqual(c.errors, []);
  });

  it("dragging a folder to No access on the owner's board takes it off that person's device, unsent edits copied", async () => {
    await a.page.locator('.vault-name-btn').click();
    await a.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = a.page.getByRole('dialog', { name: 'Vault settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Members and access' }).click();
    await dialog.locator('tr', { hasText: 'bea@example.test' }).locator('select').selectOption('manage');
    // Bea's edit of a note in that folder cannot reach the server: it is unsent when her access goes
    await server.control('POST', '/faults', { method: 'POST', path: '/api/sync-token', status: 503, times: 10_000 });
    writeFileSync(join(b.folder, 'Plans', 'q3.md'), '# Q3\n\nBea was offline here\n');
    const column = (name) => dialog.locator(`section.access-column[aria-label="${name}"]`);
    const plans = column('Can edit').locator('li.access-item:not(.grey)', { hasText: 'Plans' });
    await plans.waitFor({ timeout: 15_000 });
    const from = await plans.locator('.access-name').boundingBox();
    const to = await column('No access').boundingBox();
    await a.page.mouse.move(from.x + 10, from.y + from.height / 2);
    await a.page.mouse.down();
    await a.page.mouse.move(from.x + 30, from.y + from.height / 2, { steps: 4 });
    await a.page.locator('.access-ghost', { hasText: 'Plans' }).waitFor();
    await a.page.mouse.move(to.x + to.width / 2, to.y + 40, { steps: 8 });
    await column('No access').and(a.page.locator('.drop-target')).waitFor();
    await shot(a.page, 'collab2-5-dragging');
    await a.page.mouse.up();
    const confirm = a.page.getByRole('alertdialog', { name: 'Remove access to “Plans”?' });
    await confirm.getByRole('button', { name: 'Remove access' }).click();
    await a.page.locator('.toast', { hasText: 'Bea can no longer open Plans.' }).waitFor({ timeout: 15_000 });
    // her device lets go of what she can no longer open once it syncs
    await until(() => !existsSync(join(b.folder, 'Plans', 'q3.md')), "the folder's note gone from the other device", 60_000);
    assert.ok(existsSync(join(b.folder, 'plan.md')));
    // her unsent text was copied first
    const copies = (dir) => (existsSync(dir) ? readdirSync(dir, { recursive: true }).map((p) => join(dir, String(p))).filter((p) => p.endsWith('q3.md')) : []);
    assert.ok(copies(join(b.folder, '.context', 'trash')).some((p) => readFileSync(p, 'utf8').includes('Bea was offline here')), 'a copy of the unsent edit');
    await server.control('DELETE', '/faults');
    await column('No access').locator('li.access-item:not(.grey)', { hasText: 'Plans' }).waitFor();
    // what the server now holds for her, read afresh
    await dialog.getByRole('button', { name: '← Members and access' }).click();
    await dialog.locator('tr', { hasText: 'bea@example.test' }).locator('select').selectOption('manage');
    await column('No access').locator('li.access-item', { hasText: 'Plans' }).waitFor({ timeout: 15_000 });
    // the list view heads the tree with her level across the vault
    await dialog.getByRole('radio', { name: 'List' }).click();
    await dialog.locator('.access-vault-row', { hasText: 'Across the vault' }).getByText('Their setting wins over the default setting').waitFor();
    await dialog.getByRole('combobox', { name: 'Access across the vault' }).waitFor();
    assert.equal(await dialog.getByRole('checkbox', { name: 'Plans: can open' }).isChecked(), false);
    // everyone here gets No access, as she now does on Plans; her own note keeps its level menu
    await dialog.locator('.access-row', { hasText: 'Plans' }).first().getByText('Same as everyone').waitFor({ timeout: 15_000 });
    await dialog.getByRole('combobox', { name: 'plan.md: level' }).waitFor();
    await dialog.getByRole('radio', { name: 'Board' }).click();
    await a.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('"Make local only" stays disabled until the vault\'s name is typed exactly', async () => {
    await a.page.locator('.vault-name-btn').click();
    await a.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    const dialog = a.page.getByRole('dialog', { name: 'Vault settings' });
    await dialog.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'General' }).click();
    await dialog.locator('.danger-zone').getByRole('button', { name: 'Make local only' }).click();
    const confirm = a.page.getByRole('alertdialog', { name: 'Make Team local only?' });
    await confirm.waitFor({ timeout: 10_000 });
    const button = confirm.getByRole('button', { name: 'Make local only' });
    const field = confirm.getByRole('textbox');
    for (const [typed, enabled] of [['', false], ['team', false], ['Tea', false], ['Team', true]]) {
      await field.fill(typed);
      await until(async () => (await button.isEnabled()) === enabled, `"${typed}" leaves the button ${enabled ? 'enabled' : 'disabled'}`, 15_000);
    }
    await shot(a.page, 'collab2-6-local-only', confirm);
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.deepEqual([...a.errors, ...b.errors], []);
  });
});
