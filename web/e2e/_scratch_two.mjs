import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCollabServer, until } from './support.mjs';
import { PASSWORD, syncedDevice } from './devices.mjs';

const browsers = [];
const server = await startCollabServer();
try {
  const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
  const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
  const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
  const seed = '# Plan\n\nfirst line\n';
  const a = await syncedDevice(server, { prefix: 'quill-s-a-', email: 'ada@example.test', orgId: org.id, files: { 'plan.md': seed }, browsers });
  await until(async () => ((await server.control('GET', '/state')).counts.notes ?? 0) >= 1, 'registered', 60_000);
  const b = await syncedDevice(server, { prefix: 'quill-s-b-', email: 'bea@example.test', orgId: org.id, browsers });
  await until(() => existsSync(join(b.folder, 'plan.md')), 'note on b', 90_000);
  const open = async (d) => {
    await d.page.locator('.tree-row[data-tree-path="plan.md"]').click({ timeout: 30_000 });
    await d.page.locator('.note-editor[data-ready="true"][data-path="plan.md"]').waitFor({ timeout: 30_000 });
    await d.page.locator('.note-editor[data-path="plan.md"] .cm-content').click();
    await d.page.keyboard.press('Control+End');
  };
  const rounds = Number(process.env.ROUNDS ?? 3);
  const typedA = [], typedB = [];
  for (let r = 0; r < rounds; r++) {
    if (r === 0) { await open(a); await open(b); }
    const typeLines = async (d, who, out) => {
      for (let i = 0; i < 5; i++) {
        const tok = `${who}${r}x${i}-line`;
        out.push(tok);
        await d.page.keyboard.press('Enter');
        await d.page.keyboard.type(tok, { delay: 40 });
      }
    };
    await Promise.all([typeLines(a, 'A', typedA), typeLines(b, 'B', typedB)]);
  }
  const file = (d) => readFileSync(join(d.folder, 'plan.md'), 'utf8');
  let ok = false;
  const end = Date.now() + 30_000;
  while (Date.now() < end) {
    const ta = file(a), tb = file(b);
    if (ta === tb && [...typedA, ...typedB].every((t) => ta.split(t).length === 2)) { ok = true; break; }
    await new Promise((r) => setTimeout(r, 300));
  }
  const ta = file(a), tb = file(b);
  console.log('A:', JSON.stringify(ta));
  console.log('B:', JSON.stringify(tb));
  for (const t of [...typedA, ...typedB]) { const n = ta.split(t).length - 1; if (n !== 1) console.log('token', t, 'count', n); }
  console.log(ok ? 'CONVERGED CLEAN' : 'FAULT');
  const rest = [...typedA, ...typedB].reduce((s, t) => s.replace(t, ''), ta).replace(/\n/g, '');
  console.log('rest', JSON.stringify(rest));
} finally {
  for (const x of browsers) await x.close();
  await server.stop();
}
