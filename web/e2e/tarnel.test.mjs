// End to end: the agent workspace against the collaboration server stand-in —
// the start view, signing in, a project and a chat, a message kept on the
// server, ids that stay one path segment, a 409 that keeps the draft and lost
// access, an answer streamed from the provider stand-in through the shipped
// runtime, and a bound folder kept in step with the project both ways.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { appWindow, launchBrowser, openVault, pageErrors, shot, signInFromPicker, startCollabServer, tempDir, testHook, until } from './support.mjs';

const PASSWORD = 'password123';

describe('agent workspace journeys', { timeout: 480_000 }, () => {
  const browsers = [];
  let server;
  let ada;
  let orgId;
  let provider;
  let providerBase;
  let providerLines;
  // The stand-in's next completions: each payload one event-stream data line.
  const scriptCompletion = async (...payloads) => {
    const ok = once(providerLines, 'line');
    provider.stdin.write(['script', '/v1/chat/completions', ...payloads].join('\t') + '\n');
    assert.equal((await ok)[0], 'ok');
  };
  const textAnswer = (text) => [JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] }), '[DONE]'];
  const writeCall = (path, content) => [JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function',
    function: { name: 'write_file', arguments: JSON.stringify({ path, content }) } }] }, finish_reason: 'tool_calls' }] }), '[DONE]'];

  before(async () => {
    const bin = path.resolve(process.env.QUILL_BUILD_DIR ?? '../build/dev', 'tests/tarnel_provider/provider-standin');
    provider = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    providerLines = createInterface({ input: provider.stdout });
    const [line] = await once(providerLines, 'line');
    providerBase = line.trim();
    server = await startCollabServer();
    ada = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada Lovelace' });
    orgId = (await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.user.id })).org.id;
  });
  after(async () => {
    await server?.stop();
    for (const b of browsers) await b.close();
    provider?.stdin.end();
  });

  // Each journey gets its own home, so no session or vault carries over.
  async function signedInWorkspace(hostOut, { providerIn = 'bridge', hostEnv = {} } = {}) {
    const browser = await launchBrowser({ home: 'quill-tarnel-', ...appWindow });
    browsers.push(browser);
    const host = browser.startHost(true, hostEnv);
    if (hostOut) hostOut.url = await host.url;
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url);
    await page.locator('.picker-foot').waitFor({ timeout: 15_000 });
    await signInFromPicker(page, server.url, 'ada@example.test', PASSWORD);
    if (providerIn === 'dialog') return openWorkspace(page, errors);
    // One local provider, the stand-in; the person picks it and its model in the composer.
    const saved = await page.evaluate((baseUrl) => window.__QUILL__.invoke('tarnel_save_profile', {
      profile: { id: crypto.randomUUID(), name: 'Stand-in', kind: 'lmstudio', baseUrl }, apiKey: null,
    }).then(() => 'ok', (e) => String(e?.message ?? e)), providerBase);
    assert.equal(saved, 'ok');
    // Saved behind the screen's back: coming back to the window reads the profiles again.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    const opened = await openWorkspace(page, errors);
    const provider = opened.ws.getByLabel('KI-Anbieter');
    await provider.locator('option', { hasText: 'Stand-in' }).waitFor({ state: 'attached', timeout: 15_000 });
    await provider.selectOption({ label: 'Stand-in' });
    await opened.ws.locator('.tarnel-kind', { hasText: 'Lokal' }).waitFor();
    const model = opened.ws.getByLabel('Modell');
    await model.locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });
    await model.selectOption({ label: 'Stand-in model' });
    return opened;
  }

  async function openWorkspace(page, errors) {
    const ws = page.locator('.tarnel');
    // Right after signing in the page may still swap the picker for the vault
    // under the pointer, and a click in that moment lands on neither: click
    // again until the workspace shows, as a person would.
    await until(async () => {
      if (await ws.isVisible()) return true;
      await page.getByRole('button', { name: 'Chats und Projekte' }).first().click({ timeout: 5_000 }).catch(() => {});
      return ws.isVisible();
    }, 'the agent workspace', 20_000);
    await ws.getByText('Team verbunden').waitFor({ timeout: 15_000 });
    return { page, ws, errors };
  }

  const chatsOnServer = async () => {
    const log = await server.control('GET', '/log');
    return log.requests;
  };

  it('creates a project and a chat, keeps a sent message on the server and switches back to the notes', async () => {
    const { page, ws, errors } = await signedInWorkspace(null, { providerIn: 'dialog' });
    // The provider is set up in its dialog: a local one, its models fetched, one chosen.
    await ws.getByRole('button', { name: 'Modelle und Anbieter' }).click();
    const providers = ws.getByRole('dialog', { name: 'Modelle und Anbieter' });
    await providers.getByText('Noch keine Anbieter eingerichtet.').waitFor({ timeout: 15_000 });
    await providers.getByLabel('Name').fill('Stand-in');
    await providers.getByRole('combobox', { name: /^Anbieter/ }).selectOption('lmstudio');
    await providers.getByLabel('API-Basis-URL').fill('http://example.test/v1');
    await providers.getByText('Lokale Anbieter benötigen HTTP zu 127.0.0.1 oder [::1].').waitFor();
    await providers.getByLabel('API-Basis-URL').fill(providerBase);
    await providers.getByRole('button', { name: 'Modelle abrufen' }).click();
    await providers.locator('p', { hasText: 'Stand-in model' }).waitFor({ timeout: 15_000 });
    await providers.getByLabel('Modell-ID für neue Chats').fill('stand-in-model');
    await providers.getByRole('button', { name: 'Speichern' }).click();
    await providers.waitFor({ state: 'detached', timeout: 15_000 });
    await ws.getByRole('button', { name: 'Projekt hinzufügen' }).click();
    await ws.getByPlaceholder('Projektname').fill('Alpha');
    await ws.getByPlaceholder('Projektname').press('Enter');
    await ws.locator('.tarnel-project', { hasText: 'Alpha' }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-top h1', { hasText: 'Neue Aufgabe' }).waitFor();

    const box = ws.getByLabel('Nachricht an den Assistenten');
    await box.fill('Hallo Team');
    // The window-wide shortcut stays away while typing.
    await box.press('Control+n');
    assert.equal(await ws.locator('.tarnel-chat').count(), 1);
    await ws.getByLabel('Modell').locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });
    await box.press('Enter');
    await ws.locator('.tarnel-user', { hasText: 'Hallo Team' }).waitFor();
    await until(async () => (await box.inputValue()) === '', 'composer cleared');
    // The stand-in streams "Hel" and "lo"; the runtime saves the answer with the chat.
    await ws.locator('.tarnel-assistant', { hasText: 'Hello' }).waitFor({ timeout: 20_000 });
    await ws.getByRole('button', { name: 'Nachricht senden' }).waitFor({ timeout: 20_000 });
    await shot(page, 'tarnel-1-chat', ws);

    const patch = (await chatsOnServer()).find((r) => r.method === 'PATCH' && r.path.startsWith('/api/tarnel/chats/'));
    assert.ok(patch && patch.status === 200, 'the message went to the server');

    // A reload shows the chat again from the server.
    await page.reload();
    await page.getByRole('button', { name: 'Chats und Projekte' }).click();
    await ws.locator('.tarnel-user', { hasText: 'Hallo Team' }).waitFor({ timeout: 15_000 });
    await ws.locator('.tarnel-assistant', { hasText: 'Hello' }).waitFor();

    // A new chat is "Neue Aufgabe" until its person names it, from the row's menu.
    const row = ws.locator('.tarnel-chatrow', { hasText: 'Neue Aufgabe' });
    await row.getByRole('button', { name: 'Chataktionen' }).click();
    await row.getByRole('menuitem', { name: 'Umbenennen' }).click();
    const name = ws.getByLabel('Chatname');
    await name.fill('Plan für Alpha');
    await name.press('Enter');
    await ws.locator('.tarnel-chat', { hasText: 'Plan für Alpha' }).waitFor();
    await ws.locator('.tarnel-top h1', { hasText: 'Plan für Alpha' }).waitFor();
    const titleOnServer = async () => {
      const res = await fetch(`${server.url}${patch.path}`, { headers: { authorization: `Bearer ${ada.token}` } });
      return (await res.json()).chat?.title;
    };
    await until(async () => (await titleOnServer()) === 'Plan für Alpha', 'the new title on the server');

    await page.keyboard.press('Control+k');
    await ws.waitFor({ state: 'hidden' });
    await page.locator('.picker-foot, .app').first().waitFor();
    assert.deepEqual(errors, []);
  });

  it('keeps an id with "/" in one path segment, keeps the draft on a 409 and offers it after lost access', async () => {
    await server.control('POST', '/projects', { organizationId: orgId, ownerUserId: ada.user.id, title: 'Schräg', id: 'a/b' });
    const { ws } = await signedInWorkspace();
    await ws.locator('.tarnel-project', { hasText: 'Schräg' }).getByRole('button', { name: 'Neuer Chat' }).click();
    let created;
    await until(async () => {
      created = (await chatsOnServer()).filter((r) => r.method === 'POST' && r.path.includes('a%2Fb'));
      return created.length > 0 && created[0].status > 0;
    }, 'the chat created in the project "a/b"');
    assert.deepEqual(created.map((r) => [r.path, r.status]), [['/api/tarnel/projects/a%2Fb/chats', 201]]);
    await ws.locator('.tarnel-kicker', { hasText: 'Schräg' }).waitFor();

    await server.control('POST', '/faults', { method: 'PATCH', path: '/api/tarnel/chats/*', status: 409, times: 1 });
    const box = ws.getByLabel('Nachricht an den Assistenten');
    await ws.getByLabel('Modell').locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });
    await box.fill('Entwurf eins');
    await box.press('Enter');
    await ws.getByRole('alert').filter({ hasText: 'Der Inhalt wurde inzwischen geändert. Dein Entwurf bleibt lokal erhalten.' }).first().waitFor();
    await ws.getByText('Ein noch nicht gesicherter Chatentwurf liegt lokal vor.').waitFor();

    // Access withdrawn on the server: the chat goes, the user's unsent text stays as the recovery draft.
    await server.control('POST', '/faults', { method: 'GET', path: '/api/tarnel/chats/*', status: 404, times: 1000 });
    await server.control('POST', '/faults', { method: 'GET', path: '/api/tarnel/chats', status: 200, times: 1000, body: { chats: [] } });
    await ws.page().evaluate(() => window.dispatchEvent(new Event('focus')));
    await ws.getByText('Der Zugriff auf diesen Chat ist nicht mehr verfügbar.', { exact: false }).waitFor({ timeout: 15_000 });
    assert.equal(await ws.locator('.tarnel-chat').count(), 0);
    await server.control('DELETE', '/faults');
    await ws.getByRole('button', { name: 'Als neuen privaten Chat sichern' }).click();
    await ws.locator('.tarnel-top h1', { hasText: 'Wiederhergestellter Entwurf' }).waitFor();
    await ws.locator('.tarnel-user', { hasText: 'Entwurf eins' }).waitFor();
  });

  it('binds a folder, and a write the assistant asks for lands there only once approved', async () => {
    const host = {};
    const { ws, errors } = await signedInWorkspace(host);
    await ws.getByRole('button', { name: 'Projekt hinzufügen' }).click();
    await ws.getByPlaceholder('Projektname').fill('Beta');
    await ws.getByPlaceholder('Projektname').press('Enter');
    await ws.locator('.tarnel-project', { hasText: 'Beta' }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-top h1', { hasText: 'Neue Aufgabe' }).waitFor();
    const files = ws.getByRole('complementary', { name: 'Projektdateien' });
    await files.getByText('Kein Arbeitsordner').waitFor();
    const noFolder = ws.getByText('Ein lokaler Ordner ist nicht verbunden. Dateiwerkzeuge sind erst danach verfügbar.');
    await noFolder.waitFor();
    const folder = tempDir('quill-tarnel-project-');
    assert.equal((await testHook(host.url, '/test/dialog', { folder })).status, 200);
    await files.getByRole('button', { name: 'Ordner verbinden' }).click();
    await files.getByText('In diesem Projekt liegen noch keine Dateien.').waitFor({ timeout: 15_000 });
    await noFolder.waitFor({ state: 'detached' });
    // Tools are offered only in the file-tools mode.
    await ws.getByLabel('Arbeitsmodus').selectOption({ label: 'Dateiwerkzeuge' });
    await ws.getByLabel('Modell').locator('option', { hasText: 'Stand-in model' }).waitFor({ state: 'attached', timeout: 15_000 });

    const box = ws.getByLabel('Nachricht an den Assistenten');
    const dialog = ws.getByRole('dialog', { name: 'Werkzeugfreigabe erforderlich' });
    for (const [name, button, text] of [['abgelehnt.md', 'Ablehnen', 'Nein'], ['notiz.md', 'Werkzeug erlauben', 'Ja']]) {
      await scriptCompletion(...writeCall(name, `# ${text}\n`));
      await box.fill(`Schreibe ${name}`);
      await box.press('Enter');
      await dialog.waitFor({ timeout: 20_000 });
      await dialog.getByText(name, { exact: false }).first().waitFor();
      // The model's next turn answers in words.
      await scriptCompletion(...textAnswer(`Fertig ${text}`));
      await dialog.getByRole('button', { name: button }).click();
      await ws.locator('.tarnel-assistant', { hasText: `Fertig ${text}` }).waitFor({ timeout: 20_000 });
      await ws.getByRole('button', { name: 'Nachricht senden' }).waitFor({ timeout: 20_000 });
    }
    await files.getByRole('button', { name: 'notiz.md' }).click();
    await files.getByRole('region', { name: 'Dateivorschau' }).getByText('# Ja').waitFor({ timeout: 15_000 });
    assert.equal(readFileSync(path.join(folder, 'notiz.md'), 'utf8'), '# Ja\n');
    assert.equal(existsSync(path.join(folder, 'abgelehnt.md')), false);
    assert.equal(await files.getByText('abgelehnt.md').count(), 0);
    // "Dateien" folds the pane away and back.
    await ws.getByRole('button', { name: 'Dateien', exact: true }).click();
    await files.waitFor({ state: 'detached' });
    await ws.getByRole('button', { name: 'Dateien', exact: true }).click();
    await files.getByRole('button', { name: 'notiz.md' }).waitFor();
    assert.deepEqual(errors, []);
  });

  it('shares a project with a teammate, changes and removes the grant, and opens the account settings', async () => {
    const bob = await server.control('POST', '/accounts', { email: 'bob@example.test', password: PASSWORD, name: 'Bob Builder' });
    await server.control('POST', '/members', { orgId, userId: bob.user.id, role: 'member' });
    const { ws, errors } = await signedInWorkspace();
    await ws.getByRole('button', { name: 'Projekt hinzufügen' }).click();
    await ws.getByPlaceholder('Projektname').fill('Geteilt');
    await ws.getByPlaceholder('Projektname').press('Enter');
    const row = ws.locator('.tarnel-project', { hasText: 'Geteilt' });
    await row.getByRole('button', { name: 'Projektaktionen' }).click();
    await row.getByRole('menuitem', { name: 'Projekt teilen' }).click();
    const dialog = ws.getByRole('dialog', { name: 'Projekt teilen: Geteilt' });
    await dialog.getByText('Bisher wurde niemand eingeladen.').waitFor();
    await dialog.getByText('Dateien auf diesem Rechner synchronisieren').waitFor();
    await dialog.getByText('Kein lokaler Ordner verbunden').waitFor();

    const projects = await fetch(`${server.url}/api/tarnel/projects?organizationId=${encodeURIComponent(orgId)}`,
      { headers: { authorization: `Bearer ${ada.token}` } }).then((r) => r.json());
    const shared = projects.projects.find((p) => p.title === 'Geteilt');
    const grantsOnServer = async () => {
      const r = await fetch(`${server.url}/api/tarnel/grants?resourceType=project&resourceId=${encodeURIComponent(shared.id)}`,
        { headers: { authorization: `Bearer ${ada.token}` } });
      return (await r.json()).grants.map((g) => [g.principalUserId, g.permission]);
    };
    await dialog.getByLabel('Teammitglied').selectOption({ label: 'Bob Builder · bob@example.test' });
    await dialog.getByRole('button', { name: 'Zugriff gewähren' }).click();
    const perm = dialog.getByLabel('Zugriff: Bob Builder');
    await perm.waitFor();
    assert.equal(await perm.inputValue(), 'view');
    assert.deepEqual(await grantsOnServer(), [[bob.user.id, 'view']]);
    await dialog.getByText('Keine weiteren Teammitglieder sind zum Teilen verfügbar.').waitFor();
    await shot(ws.page(), 'tarnel-share', dialog);

    await perm.selectOption({ label: 'Kann bearbeiten' });
    await until(async () => (await grantsOnServer())[0]?.[1] === 'edit', 'the grant changed to edit on the stand-in');
    await dialog.getByText('Freigaben werden für dieses Objekt verwaltet.').waitFor();
    assert.equal(await perm.inputValue(), 'edit');

    await dialog.getByRole('button', { name: 'Zugriff entfernen' }).click();
    await dialog.getByText('Bisher wurde niemand eingeladen.').waitFor();
    assert.deepEqual(await grantsOnServer(), []);
    await ws.page().keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // The top bar offers the same dialog; the status bar the account settings.
    await ws.locator('.tarnel-top').getByRole('button', { name: 'Projekt teilen' }).click();
    await dialog.getByText('Bisher wurde niemand eingeladen.').waitFor();
    await dialog.getByRole('button', { name: 'Schließen' }).click();
    await dialog.waitFor({ state: 'detached' });
    await ws.getByRole('button', { name: 'Kontoeinstellungen' }).click();
    const account = ws.page().getByRole('dialog', { name: 'Account settings' });
    await account.getByRole('heading', { name: 'Ada Lovelace' }).first().waitFor();
    await shot(ws.page(), 'tarnel-account');
    await account.getByRole('button', { name: 'Close settings' }).click();
    await account.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });

  it('starts in the agent workspace, goes to the notes and back, and keeps its state while a vault opens', async () => {
    const browser = await launchBrowser({ home: 'quill-tarnel-start-', ...appWindow });
    browsers.push(browser);
    const host = browser.startHost();
    const page = await browser.context.newPage();
    const errors = pageErrors(page);
    await page.goto(await host.url, { notes: false });
    const ws = page.locator('.tarnel');
    await ws.getByText('Melde dich am eigenen Team-Server an, um Projekte und Chats zu öffnen.').waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('.picker-foot').isVisible(), false);
    await ws.getByRole('button', { name: /^Quill durchsuchen/ }).click();
    await page.locator('.picker-foot').waitFor();
    await page.getByRole('button', { name: 'Chats und Projekte' }).click();
    // A vault opening behind the workspace leaves what it shows in place.
    await ws.getByRole('button', { name: 'Modelle und Anbieter' }).click();
    const providers = ws.getByRole('dialog', { name: 'Modelle und Anbieter' });
    await providers.waitFor();
    const vault = path.join(tempDir('quill-tarnel-vault-'), 'Notizen');
    mkdirSync(vault);
    assert.equal(await openVault(page, vault), undefined);
    await page.locator('.app-shell').waitFor({ state: 'attached', timeout: 15_000 });
    assert.equal(await providers.isVisible(), true);
    await page.keyboard.press('Escape');
    await ws.getByRole('button', { name: /^Quill durchsuchen/ }).click();
    await page.locator('#vault-sidebar').waitFor();
    assert.deepEqual(errors, []);
  });

  it('keeps a bound folder in step with the project: arrivals, local edits, a conflict and the file editor', async () => {
    const sha = (text) => createHash('sha256').update(text).digest('hex');
    const { project } = await server.control('POST', '/projects', { organizationId: orgId, ownerUserId: ada.user.id, title: 'Gamma' });
    const serverFile = async (p) => (await server.control('GET', `/project-files?projectId=${project.id}`)).files.find((f) => f.path === p);
    const host = {};
    const { page, ws, errors } = await signedInWorkspace(host);
    // A chat of its own keeps the project selected through the workspace's refreshes.
    await ws.locator('.tarnel-project', { hasText: 'Gamma' }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-kicker', { hasText: 'Gamma' }).waitFor();
    const files = ws.getByRole('complementary', { name: 'Projektdateien' });
    const folder = tempDir('quill-tarnel-sync-');
    writeFileSync(path.join(folder, 'lokal.txt'), 'von hier\n');
    assert.equal((await testHook(host.url, '/test/dialog', { folder })).status, 200);
    await files.getByRole('button', { name: 'Ordner verbinden' }).click();
    await files.getByRole('button', { name: 'lokal.txt' }).waitFor({ timeout: 15_000 });
    await ws.getByText('Dateiabgleich ausgeschaltet').waitFor();

    // Sync needs the user's consent for this folder.
    await files.getByRole('button', { name: 'Dateien synchronisieren' }).click();
    const consent = ws.getByRole('dialog', { name: 'Dateiabgleich auf diesem Rechner' });
    await consent.getByText('1 lokale Dateien.', { exact: false }).waitFor();
    await consent.getByRole('button', { name: 'Dateiabgleich aktivieren' }).click();
    await consent.waitFor({ state: 'detached', timeout: 15_000 });
    await ws.getByText('Dateien synchronisiert').waitFor({ timeout: 20_000 });
    await until(async () => (await serverFile('lokal.txt'))?.sha256 === sha('von hier\n'), 'the local file on the server', 20_000);

    // A teammate's new file arrives with the server poll.
    await server.control('POST', '/project-file', { projectId: project.id, path: 'vom-team.txt', content: 'vom Team\n' });
    await until(() => existsSync(path.join(folder, 'vom-team.txt')) && readFileSync(path.join(folder, 'vom-team.txt'), 'utf8') === 'vom Team\n',
      'the teammate\'s file in the bound folder', 40_000);
    await files.getByRole('button', { name: 'vom-team.txt' }).waitFor({ timeout: 15_000 });

    // A local edit reaches the server through the folder watch.
    writeFileSync(path.join(folder, 'lokal.txt'), 'geändert\n');
    await until(async () => (await serverFile('lokal.txt'))?.sha256 === sha('geändert\n'), 'the local edit on the server', 30_000);

    // With sync off both sides change the same file; the next sync finds the conflict.
    await ws.getByRole('button', { name: 'Dateiabgleich ausschalten' }).click();
    await ws.getByText('Dateiabgleich ausgeschaltet').waitFor();
    await server.control('POST', '/project-file', { projectId: project.id, path: 'vom-team.txt', content: 'Team zwei\n' });
    writeFileSync(path.join(folder, 'vom-team.txt'), 'lokal zwei\n');
    const revision = (await serverFile('vom-team.txt')).revision;
    await files.getByRole('button', { name: 'Dateien synchronisieren' }).click();
    await consent.getByRole('button', { name: 'Dateiabgleich aktivieren' }).click();
    await ws.getByText('1 Dateikonflikte').waitFor({ timeout: 20_000 });
    await ws.getByRole('button', { name: 'Konflikte ansehen' }).click();
    const conflicts = ws.getByRole('dialog', { name: 'Dateikonflikte auflösen' });
    await conflicts.getByText('vom-team.txt').waitFor();
    await conflicts.getByText(`Serverrevision ${revision}`).waitFor();
    await shot(page, 'tarnel-2-conflict', ws);
    await conflicts.getByRole('button', { name: 'Serverdatei übernehmen' }).click();
    await conflicts.getByText('Alle angezeigten Konflikte wurden aufgelöst.').waitFor({ timeout: 15_000 });
    assert.equal(readFileSync(path.join(folder, 'vom-team.txt'), 'utf8'), 'Team zwei\n');
    await conflicts.getByRole('button', { name: 'Schließen' }).click();

    // The file editor saves to disk, and the sync carries it on.
    await files.getByRole('button', { name: 'lokal.txt' }).click();
    await files.getByRole('region', { name: 'Dateivorschau' }).locator('pre', { hasText: 'geändert' }).waitFor({ timeout: 15_000 });
    await files.getByRole('button', { name: 'Im Editor öffnen' }).click();
    const editor = ws.getByRole('dialog', { name: 'Datei bearbeiten: lokal.txt' });
    await editor.getByRole('textbox').fill('im Editor\n');
    await editor.getByRole('button', { name: 'Speichern' }).click();
    await editor.waitFor({ state: 'detached', timeout: 15_000 });
    assert.equal(readFileSync(path.join(folder, 'lokal.txt'), 'utf8'), 'im Editor\n');
    await files.getByRole('region', { name: 'Dateivorschau' }).locator('pre', { hasText: 'im Editor' }).waitFor({ timeout: 15_000 });
    await until(async () => (await serverFile('lokal.txt'))?.sha256 === sha('im Editor\n'), 'the edited file on the server', 30_000);
    assert.deepEqual(errors, []);
  });

  it('binds a project folder through the path prompt where the browser has no folder dialog', async () => {
    const { project } = await server.control('POST', '/projects', { organizationId: orgId, ownerUserId: ada.user.id, title: 'Pfadprojekt' });
    const { page, ws, errors } = await signedInWorkspace(null);
    const home = browsers.at(-1).home;
    await ws.locator('.tarnel-project', { hasText: 'Pfadprojekt' }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-kicker', { hasText: 'Pfadprojekt' }).waitFor();
    const files = ws.getByRole('complementary', { name: 'Projektdateien' });
    const folder = tempDir('quill-tarnel-prompt-');
    writeFileSync(path.join(folder, 'plan.txt'), 'Plan\n');
    const stored = () => readdirSync(home, { recursive: true }).find((f) => f.endsWith(path.join('bindings', `${project.id}.json`)));
    // No dialog answer is queued: the host asks the page for the path.
    const prompt = page.getByRole('dialog', { name: 'Choose a folder' });
    await files.getByRole('button', { name: 'Ordner verbinden' }).click();
    await prompt.waitFor({ timeout: 15_000 });
    assert.equal(await prompt.getByRole('status').textContent(), "There's no folder dialog in the browser.");
    // Escape cancels, as a dialog's Cancel does: nothing is bound.
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await files.getByRole('button', { name: 'Ordner verbinden' }).click();
    await prompt.waitFor({ timeout: 15_000 });
    assert.equal(stored(), undefined);
    const missing = path.join(folder, 'nowhere');
    await page.keyboard.type(missing);
    await page.keyboard.press('Enter');
    assert.equal(await prompt.getByRole('alert').textContent({ timeout: 10_000 }), `There is no folder at ${missing}`);
    await shot(page, 'tarnel-path-prompt-error');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(folder);
    await page.keyboard.press('Enter');
    await prompt.waitFor({ state: 'detached', timeout: 10_000 });
    await files.getByRole('button', { name: 'plan.txt' }).waitFor({ timeout: 15_000 });
    // The binding is stored with the folder's canonical path.
    assert.ok(stored(), 'a stored binding');
    assert.equal(JSON.parse(readFileSync(path.join(home, stored()), 'utf8')).root, realpathSync(folder));
    assert.deepEqual(errors, []);
  });

  // A new project with one chat, ready for a message.
  async function freshChat(ws, title) {
    await ws.getByRole('button', { name: 'Projekt hinzufügen' }).click();
    await ws.getByPlaceholder('Projektname').fill(title);
    await ws.getByPlaceholder('Projektname').press('Enter');
    await ws.locator('.tarnel-project', { hasText: title }).getByRole('button', { name: 'Neuer Chat' }).click();
    await ws.locator('.tarnel-kicker', { hasText: title }).waitFor();
    return ws.getByLabel('Nachricht an den Assistenten');
  }
  const piece = (text) => JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] });

  it('stopping an answer keeps the text that arrived, marked as stopped, on the server too', async () => {
    const { page, ws, errors } = await signedInWorkspace();
    const box = await freshChat(ws, 'Delta');
    // The provider sends a first piece, then nothing for a minute.
    await scriptCompletion('@gap=60000', piece('Erster Teil, '), piece('zweiter Teil'), '[DONE]');
    await box.fill('Erzähl etwas');
    await box.press('Enter');
    await ws.locator('.tarnel-streaming', { hasText: 'Erster Teil,' }).waitFor({ timeout: 20_000 });
    await ws.getByRole('status').filter({ hasText: 'Antwort mit Stand-in läuft' }).waitFor();
    await ws.getByRole('button', { name: 'Antwort stoppen' }).click();
    const kept = ws.locator('.tarnel-assistant.is-stopped', { hasText: 'Erster Teil,' });
    await kept.waitFor({ timeout: 20_000 });
    await kept.getByText('Angehalten').waitFor();
    await ws.getByRole('status').filter({ hasText: 'Lauf angehalten. Bereits gespeicherte Nachrichten bleiben erhalten.' }).waitFor();
    await ws.getByRole('button', { name: 'Nachricht senden' }).waitFor();
    assert.equal(await ws.getByRole('alert').count(), 0);
    await shot(page, 'tarnel-3-stopped', ws);
    // The server holds the chat with the kept answer after the user's message.
    const api = (p) => fetch(`${server.url}/api/tarnel${p}`, { headers: { authorization: `Bearer ${ada.token}` } }).then((r) => r.json());
    const delta = (await api(`/projects?organizationId=${encodeURIComponent(orgId)}`)).projects.find((p) => p.title === 'Delta');
    const chat = (await api(`/chats?organizationId=${encodeURIComponent(orgId)}`)).chats.find((c) => c.projectId === delta.id);
    const full = await api(`/chats/${encodeURIComponent(chat.id)}`);
    assert.deepEqual(full.chat.messages.map((m) => [m.role, m.content]), [['user', 'Erzähl etwas'], ['assistant', 'Erster Teil, ']]);
    assert.deepEqual(errors, []);
    await scriptCompletion(...textAnswer('Hello'));
  });

  it('a provider that accepts the request and stays silent is announced while waiting and named at the end', async () => {
    const { ws, errors } = await signedInWorkspace(null, { hostEnv: { QUILL_TEST_PROVIDER_TOTAL_MS: '15000' } });
    const box = await freshChat(ws, 'Stille');
    await scriptCompletion('@head=120000', ...textAnswer('zu spät'));
    await box.fill('Bist du da?');
    await box.press('Enter');
    await ws.locator('.tarnel-activity', { hasText: /Warte auf die erste Antwort des Modellanbieters … \d+ s/ }).waitFor({ timeout: 15_000 });
    const alert = ws.getByRole('alert').filter({ hasText: 'Der Modellanbieter hat die Verbindung angenommen, aber' });
    await alert.waitFor({ timeout: 40_000 });
    assert.match(await alert.textContent(), /aber 1\d s lang keine Antwort gesendet\./);
    assert.equal(await ws.getByText('Could not connect to the model provider', { exact: false }).count(), 0);
    assert.deepEqual(errors, []);
    await scriptCompletion(...textAnswer('Hello'));
  });
});
