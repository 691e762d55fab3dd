// End-to-end: the status texts two people sharing a vault read stay true to
// what just happened: the danger zone counts what is on the server now, a
// teammate's arrival is celebrated on the other device and goes away, the
// pill's age follows a teammate's edit, the two wear different colours, a
// note one reads stays open when the other renames it, a folder of new notes
// keeps the pill syncing until the server holds every one of them, a note deleted while
// one's edit is on its way is kept in her trash and offered back, and the
// sidebar never calls the vault synced while the pill says otherwise.
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { shot, startCollabServer, until } from './support.mjs';
import { PASSWORD, syncedDevice } from './devices.mjs';
import { syncLines } from './syncDevices.mjs';

// Two account ids whose faces used to get one colour: both hash to the same of the 12.
const hue = (id) => {
  let h = 2166136261;
  for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 16777619) >>> 0;
  return h % 12;
};
const ADA_ID = '00000000-0000-4000-8000-00000000a0a0';
const BEA_ID = (() => {
  for (let i = 1; ; i++) {
    const id = `00000000-0000-4000-8000-${i.toString(16).padStart(12, '0')}`;
    if (hue(id) === hue(ADA_ID)) return id;
  }
})();

const NOTES = Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`note-${String(i + 1).padStart(2, '0')}.md`, `# Note ${i + 1}\n`]));

describe('status texts shared by two people', { timeout: 420_000 }, () => {
  let server;
  let a;
  let b;
  let team;
  let stopped = false;
  const browsers = [];
  const serverNotes = async () => (await server.control('GET', '/state')).counts.notes ?? 0;

  before(async () => {
    server = await startCollabServer();
    const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada', id: ADA_ID });
    await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea', id: BEA_ID });
    const { org, vaultId } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id });
    team = { orgId: org.id, vaultId };
    a = await syncedDevice(server, { prefix: 'quill-status-a-', email: 'ada@example.test', orgId: org.id, files: NOTES, browsers });
    await until(async () => (await serverNotes()) >= 21, 'the 21 notes on the server', 90_000);
  });
  after(async () => {
    for (const x of browsers) await x.close();
    if (!stopped) await server?.stop();
  });

  const openSettings = async (d) => {
    await d.page.locator('.vault-name-btn').click();
    await d.page.getByRole('menuitem', { name: /Vault settings/ }).click();
    return d.page.getByRole('dialog', { name: 'Vault settings' });
  };
  const closeSettings = async (d, settings) => {
    await d.page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  };

  it("the danger zone counts the server's notes as they are now, also when one arrives while it is open", async () => {
    const settings = await openSettings(a);
    const zone = settings.locator('.danger-zone');
    await zone.getByText('The server copy of 21 notes and 0 files, version history, and sharing will be deleted.').waitFor({ timeout: 30_000 });
    await zone.getByText('No teammates currently have access.').waitFor();
    // a note made on disk meanwhile reaches the server, and the count follows
    writeFileSync(join(a.folder, 'late.md'), '# Late\n');
    await zone.getByText('The server copy of 22 notes and 0 files, version history, and sharing will be deleted.').waitFor({ timeout: 60_000 });
    assert.equal(await serverNotes(), 22);
    await shot(a.page, 'teamstatus-0-danger', settings);
    await closeSettings(a, settings);
  });

  it("a teammate's arrival is celebrated on the other device, goes away, and is counted", async () => {
    const owner = (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token;
    const { code } = await (await fetch(`${server.url}/api/orgs/join-code?orgId=${team.orgId}`, { headers: { authorization: `Bearer ${owner}` } })).json();
    const bea = (await server.control('POST', '/accounts', { email: 'bea@example.test' })).token;
    const res = await fetch(`${server.url}/api/orgs/join`, { method: 'POST', headers: { authorization: `Bearer ${bea}`, 'content-type': 'application/json' }, body: JSON.stringify({ code }) });
    assert.ok(res.ok, `join: ${res.status}`);
    const party = a.page.locator('.celebration', { hasText: '🎉 Bea joined the vault' });
    await party.waitFor({ timeout: 30_000 });
    // a moment, not a banner that stays
    await party.waitFor({ state: 'detached', timeout: 15_000 });
    const settings = await openSettings(a);
    await settings.locator('.danger-zone').getByText('1 teammate lose access.').waitFor({ timeout: 30_000 });
    await closeSettings(a, settings);

    // Bea's own device hears of no arrival of hers
    b = await syncedDevice(server, { prefix: 'quill-status-b-', email: 'bea@example.test', orgId: team.orgId, browsers });
    await b.page.locator('.tree-row[data-tree-path="note-01.md"]').waitFor({ timeout: 60_000 });
    await until(() => existsSync(join(b.folder, 'note-01.md')), "the team's notes on Bea's disk", 60_000);
    assert.equal(await b.page.locator('.celebration').count(), 0);
    assert.deepEqual(a.errors, []);
  });

  const open = async (d, path) => {
    await d.page.locator(`.tree-row[data-tree-path="${path}"]`).click();
    await d.page.locator(`.note-editor[data-ready="true"][data-path="${path}"]`).waitFor({ timeout: 30_000 });
  };
  const pillLabel = (d) => d.page.locator('.sync-pill .sync-pill-label').textContent({ timeout: 5_000 }).catch(() => '');

  it("the pill's age starts again when a teammate's edit arrives", async () => {
    await open(a, 'note-01.md');
    await open(b, 'note-01.md');
    // Bea leaves the note alone until her pill shows an age
    await until(async () => /^Synced · \d+m ago$/.test(await pillLabel(b)), "an age on Bea's pill", 150_000);
    await a.page.locator('.note-editor[data-path="note-01.md"] .cm-content').click();
    await a.page.keyboard.press('Control+End');
    await a.page.keyboard.type(' edited by Ada');
    await b.page.locator('.note-editor[data-path="note-01.md"] .cm-content', { hasText: 'edited by Ada' }).waitFor({ timeout: 30_000 });
    await until(async () => (await pillLabel(b)) === 'Synced · just now', "Bea's pill after Ada's edit", 15_000);
    await until(() => readFileSync(join(b.folder, 'note-01.md'), 'utf8').includes('edited by Ada'), "Ada's edit on Bea's disk", 30_000);
    await shot(b.page, 'teamstatus-1-age');
  });

  it('the two get different face colours, each the same on both devices', async () => {
    // Ada and Bea view note-01: each sees the other's face on the row
    const viewer = (d, name) => d.page.locator('.tree-row[data-tree-path="note-01.md"] .tree-viewers', { has: d.page.locator('.tree-viewer', { hasText: name[0] }) });
    await viewer(a, 'Bea').waitFor({ timeout: 30_000 });
    await viewer(b, 'Ada').waitFor({ timeout: 30_000 });
    const paint = (loc) => loc.evaluate((e) => getComputedStyle(e).backgroundColor);
    const faces = async (d) => {
      const settings = await openSettings(d);
      await settings.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Members and access' }).click();
      const face = (name) => settings.locator('.member-row', { hasText: name }).locator('.member-face');
      await face('Ada').waitFor({ timeout: 15_000 });
      await face('Bea').waitFor({ timeout: 15_000 });
      const got = { Ada: await paint(face('Ada')), Bea: await paint(face('Bea')) };
      await shot(d.page, `teamstatus-members-${d === a ? 'a' : 'b'}`, settings);
      await closeSettings(d, settings);
      return got;
    };
    const onA = await faces(a);
    const onB = await faces(b);
    assert.notEqual(onA.Ada, onA.Bea);
    assert.deepEqual(onB, onA);
    // the face on the other's tree row wears the same colour
    assert.equal(await paint(viewer(a, 'Bea').locator('.tree-viewer').first()), onA.Bea);
    assert.equal(await paint(viewer(b, 'Ada').locator('.tree-viewer').first()), onA.Ada);
    await shot(a.page, 'teamstatus-viewer-a');
  });

  it('a read-only toast goes away once the note is writable for her again', async () => {
    const owner = (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token;
    const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test' });
    const { notes } = await (await fetch(`${server.url}/api/notes?vaultId=${team.vaultId}`, { headers: { authorization: `Bearer ${owner}` } })).json();
    const docId = notes.find((n) => n.relPath === 'note-02.md').id;
    const access = (mode) => server.control('POST', '/access', { vaultId: team.vaultId, docId, userId: bea.id, mode });
    await access('view');
    await open(b, 'note-02.md');
    await until(async () => (await pillLabel(b)) === 'Read-only', "Bea's pill says read-only", 30_000);
    // another program changes the file: the edit cannot reach the server
    writeFileSync(join(b.folder, 'note-02.md'), '# Note 2\nchanged beside the app\n');
    const toast = b.page.locator('.toast', { hasText: 'This note is read-only for you, so your edit was not saved.' });
    await toast.waitFor({ timeout: 30_000 });
    await access('edit');
    await toast.waitFor({ state: 'detached', timeout: 30_000 });
    await until(async () => (await pillLabel(b)).startsWith('Synced'), "Bea's pill after edit access came back", 30_000);
  });

  it("at 1280 px the right panel leaves the Review tab's actions in view", async () => {
    await b.page.setViewportSize({ width: 1280, height: 800 });
    const panelButton = b.page.getByRole('button', { name: /^Panel(,|$)/ });
    await panelButton.click();
    const panel = b.page.getByRole('dialog', { name: 'Panel' });
    await panel.getByRole('button', { name: /^Activity/ }).click();
    await panel.getByRole('button', { name: /^Review changes/ }).click();
    const actions = b.page.locator('.review-actions button');
    await actions.first().waitFor({ timeout: 30_000 });
    if (!(await panel.count())) await panelButton.click();
    await panel.waitFor();
    const { edge, rights } = await b.page.evaluate(() => ({
      edge: document.querySelector('.right-panel').getBoundingClientRect().left,
      rights: [...document.querySelectorAll('.review-actions button')].map((x) => x.getBoundingClientRect().right),
    }));
    assert.ok(rights.length > 0);
    for (const r of rights) assert.ok(r <= edge, `an action ends at ${r}, under the panel from ${edge}`);
    await shot(b.page, 'teamstatus-2-review');
    await b.page.keyboard.press('Escape');
    await open(b, 'note-01.md');
  });

  const rowMenu = async (d, path) => {
    await d.page.locator(`.tree-row[data-tree-path="${path}"]`).click({ button: 'right' });
    return d.page.getByRole('menu', { name: `Actions for ${path}` });
  };

  it("a note Bea reads that Ada renames moves on Bea's disk and stays open under its new name", async () => {
    await open(b, 'note-04.md');
    await (await rowMenu(a, 'note-04.md')).getByRole('menuitem', { name: 'Rename' }).click();
    await a.page.locator('.tree-rename').fill('Renamed four');
    await a.page.locator('.tree-rename').press('Enter');
    await b.page.locator('.note-editor[data-ready="true"][data-path="Renamed four.md"]').waitFor({ timeout: 60_000 });
    assert.ok(!existsSync(join(b.folder, 'note-04.md')));
    assert.equal(readFileSync(join(b.folder, 'Renamed four.md'), 'utf8'), '# Note 4\n');
    const owner = (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token;
    const { notes } = await (await fetch(`${server.url}/api/notes?vaultId=${team.vaultId}`, { headers: { authorization: `Bearer ${owner}` } })).json();
    assert.ok(notes.some((n) => n.relPath === 'Renamed four.md') && !notes.some((n) => n.relPath === 'note-04.md'));
    // and she can go on writing in it
    await b.page.locator('.note-editor[data-path="Renamed four.md"] .cm-content').click();
    await b.page.keyboard.press('Control+End');
    await b.page.keyboard.type(' read on');
    await until(() => readFileSync(join(a.folder, 'Renamed four.md'), 'utf8').includes('read on'), "Bea's words in the renamed note on Ada's disk", 30_000);
    await shot(b.page, 'teamstatus-renamed');
  });

  it("a note Ada deletes while Bea's edit of it is still on its way is kept in Bea's trash and offered to the server", async () => {
    const owner = (await server.control('POST', '/accounts', { email: 'ada@example.test' })).token;
    const { notes } = await (await fetch(`${server.url}/api/notes?vaultId=${team.vaultId}`, { headers: { authorization: `Bearer ${owner}` } })).json();
    const docId = notes.find((n) => n.relPath === 'note-05.md').id;
    // Bea's device cannot open a note session to send her edit
    await server.control('DELETE', '/log');
    await server.control('POST', '/faults', { method: 'POST', path: '/api/sync-token', status: 503, times: 10_000 });
    writeFileSync(join(b.folder, 'note-05.md'), '# Note 5\nBea wrote this offline\n');
    const refused = async () => (await server.control('GET', '/log')).requests.some((r) => r.path === '/api/sync-token' && r.status === 503);
    await until(refused, "Bea's device trying to send the edit", 30_000);
    await (await rowMenu(a, 'note-05.md')).getByRole('menuitem', { name: 'Delete' }).click();
    await until(() => !existsSync(join(a.folder, 'note-05.md')), "note-05 gone from Ada's disk", 30_000);
    await until(() => !existsSync(join(b.folder, 'note-05.md')), "note-05 gone from Bea's disk", 60_000);
    const trash = join(b.folder, '.context', 'trash');
    const kept = existsSync(trash) ? readdirSync(trash, { recursive: true }).map((p) => join(trash, String(p))).filter((p) => /note-05/.test(p) && statSync(p).isFile() && readFileSync(p, 'utf8').includes('Bea wrote this offline')) : [];
    assert.equal(kept.length, 1, `one copy of Bea's edit in her trash\n${syncLines(b.logs)}`);
    // her device offers the note back once; the server keeps it deleted and says so
    await until(() => b.logs.some((x) => x === `[sync] recovery push for deleted ${docId}: error (note_deleted)`), 'the recovery push answered', 30_000);
    await server.control('DELETE', '/faults');
    const pushes = (await server.control('GET', '/log')).requests.filter((r) => r.method === 'POST' && r.path === `/api/vaults/${team.vaultId}/docs/batch`);
    assert.ok(pushes.length >= 1, 'the recovery push reached the server');
    const left = await (await fetch(`${server.url}/api/notes?vaultId=${team.vaultId}`, { headers: { authorization: `Bearer ${owner}` } })).json();
    assert.ok(!left.notes.some((n) => n.id === docId));
  });

  it('a folder of new notes keeps the pill syncing until the server holds every one of them', async () => {
    const N = 300;
    const pill = a.page.locator('.sync-pill .sync-pill-label');
    await until(async () => (await pill.textContent())?.startsWith('Synced'), "Ada's pill synced", 60_000);
    // every label the pill shows, on the machine's clock
    await a.page.evaluate(() => {
      const log = (window.__pillLog = []);
      const label = () => document.querySelector('.sync-pill .sync-pill-label')?.textContent ?? '';
      log.push([Date.now(), label()]);
      new MutationObserver(() => {
        const now = label();
        if (log.at(-1)[1] !== now) log.push([Date.now(), now]);
      }).observe(document.querySelector('.sync-pill'), { subtree: true, childList: true, characterData: true });
    });
    const target = (await serverNotes()) + N;
    // a server slow to take each batch: the registry's pass outlasts the content run the new files start
    await server.control('POST', '/faults', { method: 'POST', path: `/api/vaults/${team.vaultId}/notes/batch`, delayMs: 300, times: 5 });
    const written = Date.now();
    for (let i = 0; i < N; i++) {
      const dir = join(a.folder, 'Bulk', `part ${i % 20}`);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `Bulk ${i}.md`), `# Bulk ${i}\n\nA note of a folder dropped in at once, number ${i}.\n`);
    }
    // each count with the time its request went out: a count asked for after a label and short of
    // the target shows that the label came while notes were still missing on the server
    const counts = [];
    await until(async () => {
      const at = Date.now();
      const n = await serverNotes();
      counts.push([at, n]);
      return n >= target;
    }, `the ${N} notes on the server`, 120_000);
    const log = await a.page.evaluate(() => window.__pillLog);
    const started = log.findIndex(([at, l]) => at >= written && !l.startsWith('Synced'));
    assert.ok(started >= 0, `the pill never left Synced: ${JSON.stringify(log)}`);
    for (const [at, label] of log.slice(started)) {
      if (!label.startsWith('Synced')) continue;
      const short = counts.find(([asked, n]) => asked > at && n < target);
      assert.ok(!short, `the pill said "${label}" while the server held ${short?.[1]} of ${target} notes: ${JSON.stringify(log)}`);
    }
  });

  it('the sidebar says what the pill says, also when the server goes away', async () => {
    const both = () => b.page.evaluate(() => ({
      pill: document.querySelector('.sync-pill .sync-pill-label')?.textContent ?? null,
      dot: document.querySelector('.sidebar-foot [data-sync-dot]')?.getAttribute('data-sync-dot') ?? null,
      title: document.querySelector('.sidebar-foot [data-sync-dot]')?.getAttribute('title') ?? null,
    }));
    let seen = null;
    await until(async () => ((seen = await both()), !!seen.pill?.startsWith('Synced')), "Bea's note synced", 30_000);
    assert.equal(seen.dot, 'synced');
    assert.equal(seen.title, seen.pill);
    stopped = true;
    await server.stop();
    await until(async () => ((seen = await both()), !!seen.pill && !seen.pill.startsWith('Synced')), 'the pill no longer synced', 60_000);
    assert.notEqual(seen.dot, 'synced');
    assert.equal(seen.title, seen.pill);
    await shot(b.page, 'teamstatus-3-offline');
  });
});
