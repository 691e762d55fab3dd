// @vitest-environment node
// Two devices in one shared note against the stand-in, as the app wires them:
// each device's editor bridge opened and closed the editor's way, its live
// session, its vault channel feeding its document store, and a watcher that
// reports every write of the file back. Seeded schedules of opens, closes,
// typing bursts, outside edits and a server restart; every typed token is
// unique, so the end state is checked exactly: every disk and the server hold
// the same text, each token once, each side's tokens in typing order.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import * as Y from 'yjs';
import { BridgeManager, NoteBridge, closeForEditor, openForEditor, type BridgeIo } from '../bridge';
import { FakeBackend } from '../bridge/fakeBackend';
import { ApiClient } from '../server/ApiClient';
import type { SyncCoordinator } from './coordinatorFacade';
import { EditorNote } from './editorNote';
import { openUnsynced, type OpenDocAnswer } from './liveNote';
import { NoteSession } from './noteSession';
import { VaultRegistry } from './registry';
import { seededRandom } from './testing/helpers';
import { fakeHost, MemoryDisk } from './testing/memoryVault';
import { standInApi, type StandIn } from './testing/standIn';
import { NoteUploadRunner, uploadBridgeOf } from './uploadRunner';
import { VaultDocStore } from './vaultDocStore';
import { VaultSyncEngine } from './vaultSyncEngine';
import { registryApiFrom } from './vaultParts';
// @ts-expect-error the stand-in is plain JavaScript
import { withServer } from '../../../tools/collab-server/test/helpers.mjs';

const NOTE = 'Welcome.md';
const SMALL = '# Welcome\n\nA shared note.\n';
/** About 1 MB of text, for a big note typed in at both ends. */
const BIG = `# Big\n\n${Array.from({ length: 20_000 }, (_, i) => `filler line ${i} of the big note\n`).join('')}`;
const seeds = (process.env.QUILL_TWIN_SEED ?? '').split(',').filter(Boolean).map(Number);
const SEEDS = seeds.length ? seeds : Array.from({ length: Number(process.env.QUILL_TWIN_RUNS ?? 6) }, (_, i) => 101 + i);

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

let s: StandIn & { dataDir: string; server: { close(): Promise<void>; url: string } };
let port = 0;
let owner: Awaited<ReturnType<StandIn['owner']>>;
beforeAll(async () => {
  s = await withServer({ host: '127.0.0.1' });
  port = Number(new URL(s.url).port);
});
let restarted: { close(): Promise<void> } | null = null;
afterAll(async () => {
  await restarted?.close();
  await s.close();
});

let serverDown = false;
/** Stops the server and starts it again on the same port with the same data. */
async function restartServer(downMs: number) {
  serverDown = true;
  await (restarted ?? s.server).close();
  await sleep(downMs);
  await serverUp();
}
async function serverUp() {
  if (!serverDown) return;
  restarted = (await withServer({ host: '127.0.0.1', dataDir: s.dataDir, port, controlToken: (s.server as { controlToken?: string }).controlToken })).server;
  serverDown = false;
  // kept-alive connections to the stopped server fail once each; let that happen here, not in a step
  for (let i = 0; i < 8; i++) await fetch(`${s.url}/api/health`).catch(() => {});
}

const sessionApi = () => ({ ...standInApi(s, owner.token), getBaseUrl: () => `http://127.0.0.1:${port}` });

class Device {
  readonly backend = new FakeBackend();
  readonly disk: MemoryDisk;
  readonly reg: VaultRegistry;
  readonly manager: BridgeManager;
  store!: VaultDocStore;
  engine!: VaultSyncEngine;
  editor!: EditorNote;
  sync!: SyncCoordinator;
  live: OpenDocAnswer | null = null;
  /** Where this device types next, after its previous token. */
  private cursor: Y.RelativePosition | null = null;
  typed: string[] = [];
  /** Types at the top of the note instead of its end. */
  typesAtTop = false;
  private watchers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    readonly name: string,
    files: Record<string, string>,
    private readonly random: () => number,
  ) {
    this.disk = new MemoryDisk(files);
    this.backend.files = this.disk.files;
    const host = fakeHost();
    host.host.localUserId = () => owner.user.id;
    this.reg = new VaultRegistry(registryApiFrom(new ApiClient({ baseUrl: s.url, token: owner.token })), this.disk.disk(), host.host);
    this.manager = new BridgeManager(() => this.io());
  }

  /** The back end's file access; every landed write is reported back by the watcher a little later, as inotify does. */
  io(): BridgeIo {
    const io = this.backend.io();
    return {
      ...io,
      storeKey: this.name,
      writeFileAtomic: async (p, text, docId, expected) => {
        const r = await io.writeFileAtomic(p, text, docId, expected);
        if (r === 'written') this.watch(p);
        return r;
      },
    };
  }
  private watch(p: string) {
    const t = setTimeout(() => {
      this.watchers.delete(t);
      this.manager.handleFileChanged(p);
    }, 5 + Math.floor(this.random() * 40));
    this.watchers.add(t);
  }

  async start() {
    await this.reg.reconcile({ organizationId: owner.org.id, vaultName: 'v' });
    const docIdOf = (p: string) => this.reg.getMapping(p)?.docId ?? null;
    this.store = new VaultDocStore({ resolvePath: (id) => this.reg.pathForDocId(id), io: this.io() });
    this.engine = new VaultSyncEngine({
      api: { ...sessionApi(), vaultSyncToken: (vaultId: string) => standInApi(s, owner.token).vaultSyncToken(vaultId) },
      vaultId: this.reg.vaultId!,
      sink: this.store,
      wsFactory: (url) => new WebSocket(url) as never,
      reconnect: { baseMs: 100, maxMs: 500 },
    });
    this.editor = new EditorNote({
      docIdOf,
      store: this.store,
      connect: (docId, doc, onStatus) =>
        new NoteSession({ api: sessionApi(), vaultId: this.reg.vaultId!, docId, doc, onStatus, webSocketPolyfill: WebSocket }),
      hooks: { readFile: async (p) => this.disk.files.get(p) ?? '', confirmed: (id) => this.reg.markPushed(id) },
    });
    const editor = this.editor;
    this.sync = {
      status: () => 'idle',
      handleAttachmentChange: () => {},
      handleLocalChanges: () => {},
      handleFilesIndexed: () => {},
      checkVaultRoot: () => {},
      stop: () => {},
      willSync: (p) => editor.willSync(p),
      prepareOpen: (p) => editor.prepare(p),
      openDoc: (b, p) => (editor.willSync(p) ? editor.open(b, p) : openUnsynced(b)),
      closeCurrent: (c) => editor.close(c),
    };
    this.engine.start();
  }

  /** The first sync of a device that holds no state of the note: the upload runner's download. */
  async download() {
    const held = new Map<string, NoteBridge>();
    const runner = new NoteUploadRunner({
      vaultId: this.reg.vaultId!,
      notes: this.reg.mappedNotes(),
      force: true,
      ingestFromFile: true,
      mustConnect: () => true,
      deps: {
        acquire: async (docId, relPath) => {
          const b = await NoteBridge.open(this.io(), { docId, path: relPath, seedFromFile: false, exclusive: true });
          held.set(docId, b);
          return uploadBridgeOf(b);
        },
        release: async (docId) => {
          const b = held.get(docId);
          held.delete(docId);
          await b?.flushEgest();
          await b?.whenPersisted();
          b?.destroy();
        },
        connect: ({ docId, vaultId, doc }) => new NoteSession({ api: sessionApi(), vaultId, docId, doc, webSocketPolyfill: WebSocket }),
        readFile: async (p) => this.disk.files.get(p) ?? '',
      },
      isPushed: (id) => this.reg.isPushed(id),
      markPushed: (id) => this.reg.markPushed(id),
    });
    return runner.run();
  }

  get bridge() {
    return this.manager.currentBridge;
  }
  async open() {
    const docId = this.reg.getMapping(NOTE)!.docId;
    const tr = (m: string) => process.env.QUILL_TWIN_TRACE && console.error(`${this.name} ${m}`);
    tr('prepare');
    const opened = await openForEditor(this.sync, this.manager, NOTE, docId, () => false);
    tr('opened');
    this.live = this.sync.openDoc!(opened!.bridge, NOTE);
    this.cursor = null;
  }
  async close() {
    this.live?.close();
    this.live = null;
    await closeForEditor(this.sync, this.manager);
  }
  /** Types one token after this device's last one (a new line at the end for its first). */
  type(token: string) {
    const b = this.bridge;
    if (!b) return false;
    let at = this.cursor ? Y.createAbsolutePositionFromRelativePosition(this.cursor, b.doc)?.index ?? null : null;
    let text = token;
    if (at == null && this.typesAtTop) {
      at = b.text.toString().indexOf('\n') + 1;
      text = `${token}\n`;
      b.edit((t) => t.insert(at!, text));
      this.cursor = Y.createRelativePositionFromTypeIndex(b.text, at + token.length);
      this.typed.push(token);
      return true;
    }
    if (at == null) {
      at = b.text.length;
      text = (b.text.toString().endsWith('\n') ? '' : '\n') + token;
    }
    b.edit((t) => t.insert(at!, text));
    this.cursor = Y.createRelativePositionFromTypeIndex(b.text, at + text.length);
    this.typed.push(token);
    return true;
  }
  /** Another program appends a line to the file. */
  outsideAppend(token: string) {
    const cur = this.disk.files.get(NOTE) ?? '';
    this.disk.files.set(NOTE, `${cur}${cur.endsWith('\n') ? '' : '\n'}${token}\n`);
    this.manager.handleFileChanged(NOTE);
  }
  async stop() {
    for (const t of this.watchers) clearTimeout(t);
    if (this.live) await this.close();
    this.engine.stop();
    await this.store.destroyAll();
  }
}

async function serverText(docId: string): Promise<string | null> {
  const doc = new Y.Doc();
  const session = new NoteSession({ api: sessionApi(), vaultId: owner.vaultId, docId, doc, webSocketPolyfill: WebSocket });
  try {
    await session.whenSynced(5_000);
    return session.isSynced ? doc.getText('content').toString() : null;
  } finally {
    session.destroy();
    doc.destroy();
  }
}

/** What is wrong with `text`: missing, doubled or reordered tokens, or other text added or lost. */
function faults(text: string, seedText: string, typists: { prefix: string; typed: string[] }[]): string[] {
  const out: string[] = [];
  let rest = text;
  for (const { prefix, typed } of typists) {
    const found = [...text.matchAll(new RegExp(`${prefix}\\d+-`, 'g'))].map((m) => m[0]);
    const missing = typed.filter((t) => !found.includes(t));
    const doubled = [...new Set(found.filter((t, i) => found.indexOf(t) !== i))];
    const strange = found.filter((t) => !typed.includes(t));
    if (missing.length) out.push(`${prefix} missing ${missing.join(' ')}`);
    if (doubled.length) out.push(`${prefix} doubled ${doubled.join(' ')}`);
    if (strange.length) out.push(`${prefix} mangled ${strange.join(' ')}`);
    const order = found.filter((t) => typed.includes(t));
    const expected = typed.filter((t) => order.includes(t));
    if (!doubled.length && order.join() !== expected.join()) out.push(`${prefix} out of order: ${order.join(' ')}`);
    rest = rest.replace(new RegExp(`${prefix}\\d+-`, 'g'), '');
  }
  if (rest.replace(/\n/g, '') !== seedText.replace(/\n/g, '')) out.push(`other text changed: ${JSON.stringify(rest.length > 400 ? `${rest.slice(0, 200)}…${rest.slice(-200)}` : rest)}`);
  return out;
}

type Step = { at: number; what: string; run: () => Promise<unknown> | unknown };

const STEP_MS = 20_000;
/** A step that hangs fails with what was done so far, instead of running into the test's time-out. */
async function within<T>(p: Promise<T> | T, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    return await Promise.race([p, new Promise<never>((_, bad) => (timer = setTimeout(() => bad(new Error(what)), ms)))]);
  } finally {
    clearTimeout(timer);
  }
}

async function scenario(seed: number) {
  // a server left down by a failed run is started again; a team and vault of its own
  await serverUp();
  owner = await s.owner(`owner-${seed}-${Date.now()}@example.test`);
  const random = seededRandom(seed);
  const pick = <T,>(xs: T[]) => xs[Math.floor(random() * xs.length)];
  // one schedule in six: a 1 MB note, A typing at its top and B at its end
  const big = random() < 1 / 6;
  const seedText = big ? BIG : SMALL;
  const a = new Device('A', { [NOTE]: seedText }, random);
  if (big) a.typesAtTop = true;
  await a.start();
  // the note reaches the server with A's text
  expect((await a.download()).failed).toBe(0);
  // B holds the same starter file but no state of it (a new device), or nothing at all
  const bHasFile = random() < 0.5;
  const b = new Device('B', bHasFile ? { [NOTE]: seedText } : {}, random);
  await b.start();
  if (!bHasFile) expect((await b.download()).failed).toBe(0);
  const docId = a.reg.getMapping(NOTE)!.docId;
  expect(b.reg.getMapping(NOTE)?.docId).toBe(docId);
  const devices = { A: a, B: b };
  const outside: string[] = [];
  let n = 0;
  const steps: Step[] = [];
  const log: string[] = [];
  const burst = (d: Device, from: number) => {
    const count = 3 + Math.floor(random() * 6);
    let t = from;
    for (let i = 0; i < count; i++) {
      t += 20 + Math.floor(random() * 70);
      const token = `${d.name}${++n}-`;
      steps.push({ at: t, what: `${d.name} types ${token}`, run: () => d.type(token) || d.typed.length });
    }
    return t;
  };
  const join = pick([0, 20, 100, 500]);
  steps.push({ at: 0, what: 'A opens', run: () => a.open() });
  steps.push({ at: join, what: 'B opens', run: () => b.open() });
  let endA = burst(a, join + pick([0, 20, 100, 500]));
  let endB = burst(b, join + pick([0, 20, 100, 500]));
  if (random() < 0.5) {
    const t = Math.max(endA, endB) + 100;
    steps.push({ at: t, what: 'B closes', run: () => b.close() });
    const token = `X${++n}-`;
    steps.push({ at: t + 150, what: `A's file gets ${token} from another program`, run: () => (outside.push(token), a.outsideAppend(token)) });
    steps.push({ at: t + 400, what: 'B opens again', run: () => b.open() });
    endA = burst(a, t + 400 + pick([0, 20, 100]));
    endB = burst(b, t + 400 + pick([0, 100, 500]));
  }
  if (random() < 0.35) {
    const t = Math.max(endA, endB) + 50;
    steps.push({ at: t, what: 'server restarts', run: () => restartServer(300) });
    burst(a, t);
    burst(b, t + 200);
  }
  steps.sort((x, y) => x.at - y.at);
  const start = Date.now();
  // steps with a later time wait; a step that awaits (open, close, restart) holds the ones after it, as a person would
  for (const st of steps) {
    const wait = start + st.at - Date.now();
    if (wait > 0) await sleep(wait);
    log.push(`${Date.now() - start}ms ${st.what}`);
    if (process.env.QUILL_TWIN_TRACE) console.error(log.at(-1));
    await within(st.run(), STEP_MS, `${st.what} took over ${STEP_MS / 1000} s\n${log.join('\n')}`);
  }
  const typists = [
    { prefix: 'A', typed: a.typed },
    { prefix: 'B', typed: b.typed },
    { prefix: 'X', typed: outside },
  ];
  // converged: both disks and the server the same, and the bridges have written what they hold
  const end = Date.now() + 25_000;
  let texts: Record<string, string | null> = {};
  for (;;) {
    texts = { A: a.disk.files.get(NOTE) ?? null, B: b.disk.files.get(NOTE) ?? null, server: await serverText(docId) };
    const same = texts.A === texts.B && texts.B === texts.server;
    const written = Object.values(devices).every((d) => !d.bridge || d.bridge.serialize() === d.disk.files.get(NOTE));
    if (same && written && faults(texts.A!, seedText, typists).length === 0) break;
    if (same && written && Date.now() > end - 20_000) break;
    if (Date.now() > end) break;
    await sleep(200);
  }
  await within(Promise.all([a.stop(), b.stop()]), STEP_MS, `closing the devices took over ${STEP_MS / 1000} s\n${log.join('\n')}`);
  const report = Object.entries(texts).flatMap(([k, t]) => (t == null ? [`${k}: no text`] : faults(t, seedText, typists).map((f) => `${k}: ${f}`)));
  if (texts.A !== texts.B || texts.B !== texts.server) report.push('the copies differ');
  return { report, texts, log };
}

describe('two devices in one shared note converge to exactly what was typed', () => {
  for (const seed of SEEDS) {
    it(`seed ${seed}`, async () => {
      const r = await scenario(seed);
      const detail = `seed ${seed} (replay: QUILL_TWIN_SEED=${seed})\n${r.log.join('\n')}\n${r.report.join('\n')}\n${JSON.stringify(r.texts, null, 1)}`;
      expect(r.report, detail).toEqual([]);
    }, 90_000);
  }
});
