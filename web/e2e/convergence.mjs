// The convergence driver: three signed-in devices (each its own home, headless
// host and Chromium page) on one team vault against the collaboration stand-in,
// driven through seeded schedules of opening, closing, typing with the real
// keyboard, outside edits with the shell and server restarts. Every typed token
// is unique and every device types in a zone of its own, so the text all copies
// must end with is known exactly.
import { appendFileSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import * as Y from 'yjs';
import { startCollabServer, until } from './support.mjs';
import { PASSWORD, openFromTree, signedInDevice, syncLines } from './syncDevices.mjs';

export const DEVICES = ['A', 'B', 'C'];
// 'solo' is the control: one device types, no other has the note open
export const KINDS = ['both-type', 'join', 'churn', 'offline', 'outside', 'big', 'solo'];
// typing starts this long after the peer clicked the note open
export const JOIN_OFFSETS = [0, 20, 100, 500, 3500, 10_000];

/** A small seeded generator (mulberry32): the same seed, the same schedule. */
export function rng(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  return { next, int, pick: (xs) => xs[int(0, xs.length - 1)], chance: (p) => next() < p };
}

const marker = (d) => `zone-${d.toLowerCase()}`;

function seedText(kind) {
  const zones = DEVICES.map((d) => `${marker(d)}\n\n`).join('');
  if (kind !== 'big') return `# Shared note\n\nTyped into by every device.\n\n${zones}The end.\n`;
  // about 1 MB of plain prose between the first zone and the last two
  const lines = [];
  let size = 0;
  for (let i = 0; size < 1_000_000; i++) {
    const l = `Filler line ${i} of a long note, plain prose that only has to be there and take room.`;
    lines.push(l);
    size += l.length + 2;
  }
  return `# Big shared note\n\n${marker('A')}\n\n${lines.join('\n\n')}\n\n${marker('B')}\n\n${marker('C')}\n\nThe end.\n`;
}

/**
 * The schedule of one seed: its kind, the note's path and text, and phases.
 * A phase maps each actor (a device or 'server') to ops it runs one after the
 * other; the actors of a phase run at once, and the phase ends when all have.
 */
export function schedule(seed) {
  const r = rng(seed);
  const kind = KINDS[seed % KINDS.length];
  const counters = Object.fromEntries([...DEVICES, 'X'].map((d) => [d, 0]));
  const letters = () => Array.from({ length: 3 }, () => String.fromCharCode(97 + r.int(0, 25))).join('');
  const token = (d) => `${d}${++counters[d]}-${letters()}`;
  const lines = (d, n, per = [1, 3]) => Array.from({ length: n }, () => Array.from({ length: r.int(...per) }, () => token(d)));
  const type = (d, n, per) => ({ op: 'type', lines: lines(d, n, per), delay: r.int(30, 90) });
  const wait = (ms) => ({ op: 'wait', ms });
  const open = { op: 'open' };
  const close = { op: 'close' };
  const shell = () => ({ op: 'shell', token: token('X') });
  const phases = [];
  const path = `conv-${String(seed).padStart(4, '0')}-${kind}.md`;

  if (kind === 'both-type' || kind === 'big') {
    phases.push({ A: [open] }, { B: [open] });
    phases.push({ A: [type('A', 5, [1, 2])], B: [wait(r.int(0, 200)), type('B', 5, [1, 2])] });
  } else if (kind === 'join') {
    // one side has the note open; the other opens it and the first types during the join
    const [x, y] = r.chance(0.5) ? ['A', 'B'] : ['B', 'A'];
    phases.push({ [x]: [open] });
    if (r.chance(0.5)) phases.push({ [x]: [type(x, 1)] });
    const offset = r.pick(JOIN_OFFSETS);
    const joiner = [open];
    if (r.chance(0.6)) joiner.push(wait(r.pick([0, 100, 500])), type(y, r.int(1, 3)));
    phases.push({ [x]: [wait(offset), type(x, r.int(2, 4))], [y]: joiner });
    if (r.chance(0.5)) phases.push({ [x]: [type(x, 2)], [y]: [type(y, 2)] });
  } else if (kind === 'churn') {
    const isOpen = { A: false, B: false, C: false };
    for (let p = 0, n = r.int(4, 6); p < n; p++) {
      const phase = {};
      for (const d of DEVICES) {
        if (!r.chance(0.75)) continue;
        const ops = [wait(r.pick([0, 0, 20, 100, 500]))];
        if (!isOpen[d]) {
          ops.push(open);
          isOpen[d] = true;
          if (r.chance(0.5)) ops.push(type(d, r.int(1, 2)));
        } else if (r.chance(0.25)) {
          ops.push(close);
          isOpen[d] = false;
        } else ops.push(type(d, r.int(1, 3)));
        phase[d] = ops;
      }
      phases.push(phase);
    }
  } else if (kind === 'offline') {
    phases.push({ A: [open] }, { B: [open] }, { A: [type('A', 1)], B: [type('B', 1)] });
    phases.push({ server: [{ op: 'stop' }] });
    const bWhileDown = r.chance(0.5) ? [type('B', r.int(1, 2))] : [type('B', 1), close];
    phases.push({ A: [type('A', r.int(1, 2))], B: bWhileDown, C: [shell()] });
    phases.push({ server: [{ op: 'start' }] });
    const bAfter = bWhileDown.includes(close) ? [wait(r.pick([0, 500])), open, type('B', 1)] : [wait(r.pick([0, 100, 500])), type('B', 1)];
    phases.push({ A: [wait(r.pick([0, 100, 1000])), type('A', r.int(1, 2))], B: bAfter });
  } else if (kind === 'solo') {
    const d = r.pick(DEVICES);
    phases.push({ [d]: [open] });
    for (let p = 0, n = r.int(2, 3); p < n; p++) phases.push({ [d]: [type(d, r.int(1, 3))] });
  } else if (kind === 'outside') {
    phases.push({ A: [open] });
    if (r.chance(0.5)) phases.push({ B: [open] });
    for (let p = 0, n = r.int(2, 3); p < n; p++) {
      const on = r.pick(['A', 'B', 'C']);
      phases.push({ A: [type('A', r.int(1, 2))], [on === 'A' ? 'B' : on]: [wait(r.int(0, 600)), shell()] });
    }
    phases.push({ A: [wait(r.int(0, 300)), shell()] });
  }
  return { seed, kind, path, text: seedText(kind), phases };
}

// What the schedule makes: each device's typed lines and the shell's tokens, in the order made;
// with `done` (first tokens of what was entered) only those, when a schedule broke off.
function made(s, done = null) {
  const lines = Object.fromEntries(DEVICES.map((d) => [d, []]));
  const shell = [];
  const keep = (t) => !done || done.has(t);
  for (const phase of s.phases)
    for (const [actor, ops] of Object.entries(phase))
      for (const op of ops) {
        if (op.op === 'type') lines[actor].push(...op.lines.filter((l) => keep(l[0])));
        if (op.op === 'shell' && keep(op.token)) shell.push(op.token);
      }
  return { lines, shell };
}

/** The text every copy must hold once the schedule ran: each device's lines at its zone, newest first; the shell's at the end. */
export function expectedText(s, done = null) {
  const { lines, shell } = made(s, done);
  let text = s.text;
  for (const d of DEVICES) {
    if (!lines[d].length) continue;
    const m = `\n${marker(d)}\n`;
    const at = text.indexOf(m) + m.length - 1;
    text = text.slice(0, at) + lines[d].map((l) => `\n${l.join(' ')}`).reverse().join('') + text.slice(at);
  }
  return text + shell.map((t) => `${t}\n`).join('');
}

/** Every token made by who made it (the shell is X), in the order it reads in the expected text. */
export function tokensInOrder(s, done = null) {
  const { lines, shell } = made(s, done);
  const by = Object.fromEntries(Object.entries(lines).filter(([, ls]) => ls.length).map(([d, ls]) => [d, ls.toReversed().flat()]));
  if (shell.length) by.X = shell;
  return by;
}

const count = (text, t) => {
  let n = 0;
  for (let i = text.indexOf(t); i >= 0; i = text.indexOf(t, i + t.length)) n++;
  return n;
};
const quote = (s, max = 400) => JSON.stringify(s.length > max ? `${s.slice(0, max / 2)}…${s.slice(-max / 2)}` : s);

// Where a copy's lines part from the expected ones, up to `most` places: after each the two meet again on
// the nearest line of the expected text (not blank) that the copy holds further on.
function hunks(expected, text, most = 4) {
  const a = expected.split('\n');
  const b = text.split('\n');
  const out = [];
  for (let i = 0, j = 0; (i < a.length || j < b.length) && out.length < most; ) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      i++;
      j++;
      continue;
    }
    let [si, sj] = [a.length, b.length];
    search: for (let k = i; k < Math.min(a.length, i + 400); k++) {
      if (!a[k].trim()) continue;
      for (let m = j; m < Math.min(b.length, j + 400); m++)
        if (b[m] === a[k]) {
          [si, sj] = [k, m];
          break search;
        }
    }
    out.push(`at line ${i + 1}: expected ${quote(a.slice(i, si).join('\n'))}, got ${quote(b.slice(j, sj).join('\n'))}`);
    [i, j] = [si, sj];
  }
  return out;
}

/**
 * Whether a copy holds the expected text. Lines that other programs appended on different
 * devices before either had seen the other's are concurrent edits at one place, so any
 * order among them is right; everything else must be exactly as expected.
 */
export function holdsExpected(text, expected, shell = []) {
  if (text === expected) return true;
  if (text == null || shell.length < 2) return false;
  const tail = shell.map((t) => `${t}\n`).join('');
  if (!expected.endsWith(tail)) return false;
  const head = expected.slice(0, expected.length - tail.length);
  if (!text.startsWith(head)) return false;
  const rest = text.slice(head.length).split('\n');
  return rest.pop() === '' && rest.length === shell.length && [...rest].sort().join('\n') === [...shell].sort().join('\n');
}

/** What is wrong with one copy's text: missing, doubled and misplaced tokens, and where its lines part from the expected ones. */
export function judge(text, expected, byActor) {
  if (holdsExpected(text, expected, byActor.X)) return null;
  if (text === null) return 'no copy';
  const out = [];
  const missing = [];
  const doubled = [];
  for (const toks of Object.values(byActor))
    for (const t of toks) {
      const n = count(text, t);
      if (n === 0) missing.push(t);
      if (n > 1) doubled.push(`${t}×${n}`);
    }
  if (missing.length) out.push(`missing: ${missing.join(' ')}`);
  if (doubled.length) out.push(`doubled: ${doubled.join(' ')}`);
  for (const [who, toks] of Object.entries(byActor)) {
    // the shell's lines from several devices have no order among them (see holdsExpected)
    if (who === 'X') continue;
    const seen = toks.filter((t) => count(text, t) > 0);
    const at = seen.map((t) => text.indexOf(t));
    const bad = seen.filter((t, i) => i > 0 && at[i] < at[i - 1]);
    if (bad.length) out.push(`${who} out of order at: ${bad.join(' ')}`);
  }
  out.push(`${text.length - expected.length >= 0 ? '+' : ''}${text.length - expected.length} chars`, ...hunks(expected, text));
  if (text.length < 4000) out.push(`text ${JSON.stringify(text)}`);
  return out.join('\n    ');
}

/** The seed, how to replay it, and its schedule phase by phase. */
export function describeSchedule(s) {
  const op = (o) =>
    o.op === 'type' ? `type[${o.lines.map((l) => l.join(' ')).join(' / ')}]@${o.delay}ms` : o.op === 'wait' ? `wait ${o.ms}` : o.op === 'shell' ? `shell ${o.token}` : o.op;
  const phases = s.phases.map((ph, i) => `  ${i + 1}. ${Object.entries(ph).map(([a, ops]) => `${a}: ${ops.map(op).join(', ') || '-'}`).join(' | ')}`);
  return [`seed ${s.seed} (${s.kind}), note ${s.path}; replay: QUILL_CONVERGENCE_SEED=${s.seed}`, ...phases].join('\n');
}

/** The team: the stand-in, three signed-in devices (two people, Ada on A and C, Bea on B), and a shared Welcome note. */
export async function startTeam(tag = 'conv') {
  const server = await startCollabServer();
  const browsers = [];
  const team = { server, browsers, devices: {} };
  const { user: ada } = await server.control('POST', '/accounts', { email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
  const { user: bea } = await server.control('POST', '/accounts', { email: 'bea@example.test', password: PASSWORD, name: 'Bea' });
  const { org } = await server.control('POST', '/orgs', { name: 'Team', ownerId: ada.id, members: [{ userId: bea.id, role: 'member' }] });
  const open = (d, email, files = {}) => signedInDevice(server, browsers, { prefix: `quill-${tag}-${d.toLowerCase()}-`, email, orgId: org.id, files });
  try {
    team.devices.A = await open('A', 'ada@example.test', { 'Welcome.md': '# Welcome\n' });
    await until(async () => ((await server.control('GET', '/state')).counts.notes ?? 0) >= 1, 'the first note on the server', 60_000);
    const [b, c] = await Promise.all([open('B', 'bea@example.test'), open('C', 'ada@example.test')]);
    team.devices.B = b;
    team.devices.C = c;
    await until(() => DEVICES.every((d) => existsSync(join(team.devices[d].folder, 'Welcome.md'))), 'the Welcome note on every device', 90_000);
  } catch (e) {
    await stopTeam(team);
    throw e;
  }
  return team;
}

export async function stopTeam(team) {
  for (const b of team.browsers) await b.close().catch(() => {});
  await team.server?.stop();
  // a restarted server was handed its data folder, so it leaves it behind
  if (team.dataDir) rmSync(team.dataDir, { recursive: true, force: true });
}

async function restartServer(team) {
  team.server = await startCollabServer({ data: team.dataDir, port: team.port });
  team.down = false;
}

async function stopServer(team) {
  team.dataDir = team.server.dataDir;
  team.port = Number(new URL(team.server.url).port);
  await team.server.stop({ keepData: true });
  team.down = true;
}

const editorSel = (path) => `.note-editor[data-path="${path}"]`;

// The open editor's text, read from its view; null when the note is not open there.
function editorText(page, path) {
  return page.evaluate((sel) => {
    const c = document.querySelector(`${sel} .cm-content`);
    const view = c?.cmTile?.root?.view ?? c?.cmView?.rootView?.view ?? c?.cmView?.view;
    return view ? view.state.doc.toString() : null;
  }, editorSel(path)).catch(() => null);
}

async function closeNote(dev, path) {
  await dev.page.locator(`.tab[title="${path}"] .tab-close`).click({ timeout: 10_000 });
  await dev.page.locator(editorSel(path)).waitFor({ state: 'detached', timeout: 10_000 });
}

// Puts the caret at the end of the device's zone marker line, by mouse: the line is found, clicked, then End.
async function caretToZone(dev, path, d) {
  const page = dev.page;
  const content = page.locator(`${editorSel(path)} .cm-content`);
  const line = content.locator('.cm-line').filter({ hasText: new RegExp(`^${marker(d)}$`) });
  const onMarker = () =>
    page.evaluate(([sel, m]) => {
      const c = document.querySelector(`${sel} .cm-content`);
      const v = c?.cmTile?.root?.view ?? c?.cmView?.rootView?.view ?? c?.cmView?.view;
      if (!v) return false;
      const head = v.state.selection.main.head;
      const l = v.state.doc.lineAt(head);
      return l.text === m && head === l.to && v.hasFocus;
    }, [editorSel(path), marker(d)]);
  await until(async () => {
    if (!(await line.count())) {
      // far down a long note: the keyboard brings the marker into view
      await content.click({ position: { x: 5, y: 5 } });
      await page.keyboard.press(d === 'A' ? 'Control+Home' : 'Control+End');
      return false;
    }
    await line.first().click({ position: { x: 2, y: 4 }, timeout: 5_000 }).catch(() => {});
    await page.keyboard.press('End');
    return onMarker();
  }, `the caret on ${marker(d)} on device ${d}`, 20_000);
}

async function typeLines(dev, path, d, op, done) {
  for (const toks of op.lines) {
    await caretToZone(dev, path, d);
    done.add(toks[0]);
    await dev.page.keyboard.press('Enter');
    await dev.page.keyboard.type(toks.join(' '), { delay: op.delay });
  }
}

function noteIds(team) {
  const cp = JSON.parse(readFileSync(join(team.devices.A.folder, '.context', 'config.json'), 'utf8'));
  const docs = cp.docs ?? cp.sync?.docs ?? {};
  return { vaultId: cp.serverVaultId ?? cp.sync?.serverVaultId, docs };
}

function docIdOf(team, path) {
  const { vaultId, docs } = noteIds(team);
  const docId = docs[path] ?? Object.keys(docs).find((k) => docs[k] === path);
  return vaultId && docId ? { vaultId, docId } : null;
}

async function serverText(team, ids) {
  if (team.down || !ids) return null;
  return (await team.server.control('GET', `/doc?vaultId=${ids.vaultId}&docId=${ids.docId}`).catch(() => ({ text: null }))).text;
}

// The document clients of the server's state, each with its clock: a client that only inserted copies of text shows here.
function serverClients(team, ids) {
  try {
    const key = createHash('sha256').update(`${ids.vaultId}/${ids.docId}`).digest('hex').slice(0, 40);
    const state = readFileSync(join(team.server.dataDir, 'ydocs', `${key}.bin`));
    return [...Y.decodeStateVector(Y.encodeStateVectorFromUpdate(state))].map(([c, k]) => `${c}:${k}`).join(' ');
  } catch {
    return '?';
  }
}

async function copies(team, s, ids, open) {
  const out = {};
  for (const d of DEVICES) {
    const f = join(team.devices[d].folder, s.path);
    out[`disk ${d}`] = existsSync(f) ? readFileSync(f, 'utf8') : null;
  }
  out.server = await serverText(team, ids);
  for (const d of DEVICES) if (open[d]) out[`editor ${d}`] = await editorText(team.devices[d].page, s.path);
  return out;
}

/**
 * Runs one schedule on the team and answers null when every copy holds the
 * expected text, else the report: the schedule, each wrong copy and what is
 * wrong with it, the server's document clients and the devices' sync lines.
 */
export async function runSchedule(team, s, { settleMs = 8_000, boundMs = s.kind === 'big' ? 120_000 : 90_000 } = {}) {
  const { devices } = team;
  const started = Date.now();
  writeFileSync(join(devices.A.folder, s.path), s.text);
  const ids = await until(() => docIdOf(team, s.path), `${s.path} mapped on device A`, 60_000);
  await until(async () => DEVICES.every((d) => existsSync(join(devices[d].folder, s.path)) && readFileSync(join(devices[d].folder, s.path), 'utf8') === s.text) &&
    (await serverText(team, ids)) === s.text, `${s.path} on every device and the server`, 90_000);

  const open = { A: false, B: false, C: false };
  const run = async (actor, ops) => {
    for (const op of ops) {
      if (op.op === 'wait') await new Promise((ok) => setTimeout(ok, op.ms));
      else if (op.op === 'stop') await stopServer(team);
      else if (op.op === 'start') await restartServer(team);
      else if (op.op === 'open') {
        await openFromTree(devices[actor].page, s.path, 30_000);
        open[actor] = true;
      } else if (op.op === 'close') {
        await closeNote(devices[actor], s.path);
        open[actor] = false;
      } else if (op.op === 'type') await typeLines(devices[actor], s.path, actor, op, done);
      else if (op.op === 'shell') {
        done.add(op.token);
        appendFileSync(join(devices[actor].folder, s.path), `${op.token}\n`);
      }
    }
  };
  const done = new Set();
  let last = null;
  let problem = null;
  try {
    // every actor of a phase runs to its end before the next phase, even when one fails
    for (const phase of s.phases) {
      const failed = (await Promise.allSettled(Object.entries(phase).map(([a, ops]) => run(a, ops)))).find((x) => x.status === 'rejected');
      if (failed) throw failed.reason;
    }
  } catch (e) {
    problem = `the schedule broke off: ${e.message.split('\n')[0]}`;
  } finally {
    if (team.down) await restartServer(team);
  }
  // a schedule that broke off is judged on what was entered before it did
  const expected = expectedText(s, done);
  const byActor = tokensInOrder(s, done);
  const never = Object.values(tokensInOrder(s)).flat().filter((t) => !Object.values(byActor).flat().includes(t));
  // settled: every copy holds the expected text, or all agree and stay put for a while
  let same = { key: null, at: Date.now() };
  const end = Date.now() + boundMs;
  for (;;) {
    last = await copies(team, s, ids, open);
    const texts = Object.values(last);
    if (texts.every((t) => holdsExpected(t, expected, byActor.X))) break;
    const key = JSON.stringify(texts);
    if (key !== same.key) same = { key, at: Date.now() };
    if (texts.every((t) => t === texts[0]) && Date.now() - same.at > settleMs) break;
    if (Date.now() > end) {
      problem ??= `the copies did not settle within ${boundMs / 1000} s`;
      break;
    }
    await new Promise((ok) => setTimeout(ok, 250));
  }
  // copies holding the same text are judged once, under all their names
  const groups = new Map();
  for (const [where, t] of Object.entries(last)) groups.set(t, [...(groups.get(t) ?? []), where]);
  const wrong = [...groups].map(([t, where]) => [where.join(', '), judge(t, expected, byActor)]).filter(([, j]) => j);
  // closed again for the next schedule
  for (const d of DEVICES) if (open[d]) await closeNote(devices[d], s.path).catch(() => {});
  if (!wrong.length && !problem) return null;
  const agree = Object.values(last).every((t) => t === last.server);
  return [
    describeSchedule(s),
    ...(problem ? [problem] : []),
    ...(never.length ? [`never typed: ${never.join(' ')}`] : []),
    `after ${((Date.now() - started) / 1000).toFixed(1)} s the copies ${agree ? 'agree, on the wrong text' : 'differ'}; expected ${expected.length} chars`,
    ...wrong.map(([where, j]) => `  ${where}: ${j}`),
    `  server document clients (client:clock): ${serverClients(team, ids)}`,
    // the devices' sync lines always: a failure seen once on a loaded machine may not come again
    ...DEVICES.map((d) => `device ${d}:\n${syncLines(devices[d].logs)}`),
  ].join('\n');
}

/** The seeds to run: $QUILL_CONVERGENCE_SEED replays one (or a comma list); else `count` seeds from `first`. */
export function seeds(count, first = 0) {
  const one = process.env.QUILL_CONVERGENCE_SEED;
  if (one !== undefined && one !== '') return one.split(',').map(Number);
  return Array.from({ length: count }, (_, i) => first + i);
}
