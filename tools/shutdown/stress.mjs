// Start/stop cycles of the headless host under load: each cycle opens a vault
// of a few hundred notes, keeps searches, note writes and file changes going
// and sends SIGTERM at a seeded random moment (during the first indexing,
// extraction, a search or a write). A cycle fails when the host ends by a
// signal, with a non-zero status, or a sanitizer reports anything.
//
//   node tools/shutdown/stress.mjs [cycles] [seed]
// QUILL_BUILD_DIR names the build (build/dev by default).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../../web/e2e/support.mjs';

const cycles = Number(process.argv[2] ?? 30);
const seed = Number(process.argv[3] ?? Math.floor(Math.random() * 2 ** 31));
const notes = 300;

// mulberry32: a small seeded generator, so a failing schedule can be replayed.
function generator(s) {
  return () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(seed);
const pick = (list) => list[Math.floor(random() * list.length)];

function writeVault(vault) {
  mkdirSync(join(vault, 'sub'), { recursive: true });
  for (let i = 0; i < notes; i++) {
    const dir = i % 3 === 0 ? 'sub' : '.';
    const body = `---\ntags: [t${i % 7}]\nn: ${i}\n---\n# Note ${i}\n\nSee [[Note ${(i + 1) % notes}]] and #topic${i % 11}.\n` +
      'Lorem ipsum dolor sit amet, consectetur adipiscing elit. '.repeat(20) + '\n';
    writeFileSync(join(vault, dir, `note-${i}.md`), body);
  }
}

// The host as a user starts it (no test hooks), with its output kept.
function start(home) {
  const host = startHost(home, false);
  let out = '';
  host.child.stdout.on('data', (d) => (out += d));
  host.child.stderr.on('data', (d) => (out += d));
  const ended = new Promise((ok) => host.child.on('exit', (code, signal) => ok({ code, signal })));
  return { child: host.child, url: host.url.then((u) => new URL(u)), ended, output: () => out };
}

// A command through the bridge; failures are part of the load, not of the test.
function call(u, name, args) {
  return fetch(`${u.origin}/ipc/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${u.searchParams.get('token')}`, Origin: u.origin, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  }).then((r) => r.text(), () => '');
}

async function cycle(n, root) {
  const home = join(root, `home-${n}`);
  const vault = join(home, 'vault');
  mkdirSync(home, { recursive: true });
  writeVault(vault);
  const host = start(home);
  try {
    const u = await host.url;
    let running = true;
    const load = [call(u, 'open_vault', { path: vault })];
    const busy = async (step) => {
      while (running) await step();
    };
    let k = 0;
    const kinds = [
      () => call(u, 'search_notes', { query: `lorem ${pick(['ipsum', 'dolor', 'note', 'topic3'])}` }),
      () => call(u, 'write_note', { path: `w-${k++ % 20}.md`, content: `# W\n\n[[Note ${k}]] #topic${k % 5}\n` }),
      () => call(u, 'list_tags', {}),
      () => call(u, 'get_backlinks', { path: `note-${k++ % notes}.md` }),
      async () => {
        writeFileSync(join(vault, `ext-${k++ % 30}.md`), `# Ext ${k}\n#outside\n`);
        await new Promise((r) => setTimeout(r, 5));
      },
      () => call(u, 'rebuild_index', {}),
    ];
    for (let i = 0; i < 4; i++) load.push(busy(pick(kinds)));
    // Early stops land in the first indexing, later ones in extraction and the watcher.
    const wait = random() < 0.5 ? random() * 300 : 300 + random() * 2500;
    await new Promise((r) => setTimeout(r, wait));
    host.child.kill('SIGTERM');
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 60_000);
    const end = await host.ended;
    clearTimeout(timer);
    running = false;
    await Promise.allSettled(load);
    const out = host.output();
    const report = /AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:/.test(out);
    if (end.signal || end.code !== 0 || report)
      return `cycle ${n} (stop after ${Math.round(wait)} ms): ended with ${end.signal ?? `status ${end.code}`}\n${out.slice(-6000)}`;
    return null;
  } finally {
    host.child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
}

const root = mkdtempSync(join(tmpdir(), 'quill-shutdown-'));
let failed = 0;
try {
  for (let n = 0; n < cycles; n++) {
    const fault = await cycle(n, root);
    if (fault) {
      failed++;
      console.error(fault);
    }
  }
} finally {
  rmSync(root, { recursive: true, force: true });
}
console.log(`shutdown stress: ${cycles - failed}/${cycles} clean stops (seed ${seed})`);
process.exit(failed ? 1 : 0);
