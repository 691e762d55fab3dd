// Where the open of a large note goes: clicks its tree row (coming from a small
// note) under Chromium's sampling profiler, and prints the JS functions with the
// most self and total time until the editor's ready marker. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/open_profile.mjs [bytes]
// QUILL_PROFILE_DEPTH: frames per line of the 10 ms timeline; QUILL_PROFILE_UNDER (a pattern): what runs under
// the first frame that matches it.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, startHost } from '../../web/e2e/support.mjs';
import { note, openFromSmall, profileFrames, showVault } from './common.mjs';

const bytes = Number(process.argv[2] ?? 5_000_000);
const TOP = Number(process.env.QUILL_PROFILE_TOP ?? 30);
const home = mkdtempSync(join(tmpdir(), 'quill-open-profile-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'Documents', 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'small.md'), '# Small\n\ntext\n');
writeFileSync(join(vault, 'big.md'), note(bytes));
const host = startHost(home);
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
const row = (p) => `.tree-row[data-tree-path="${p}"]`;

function summarise(profile) {
  const { self, total, stack, add, samples, timeDeltas } = profileFrames(profile);
  // A timeline: per 10 ms, the stack (root first) the most samples were in.
  const lines = [];
  let t = 0, bucket = new Map(), start = 0;
  const flush = () => {
    const best = [...bucket].sort((a, b) => b[1] - a[1])[0];
    if (best && best[0] !== '(idle)') lines.push(`  ${String(Math.round(start)).padStart(6)} ms  ${best[0]}`);
    bucket = new Map();
  };
  for (let i = 0; i < samples.length; i++) {
    t += (timeDeltas[i] ?? 0) / 1000;
    if (t - start >= 10) flush(), (start = t - ((t - start) % 10));
    const key = stack(i).reverse().slice(1, 1 + Number(process.env.QUILL_PROFILE_DEPTH ?? 8)).map((l) => l.replace(/ \S+:\d+:\d+$/, (m) => m.replace(/-[\w]{8}\.js/, ''))).join(' > ');
    add(bucket, key, 1);
  }
  flush();
  // With QUILL_PROFILE_UNDER: the frames called under the first match, two deep, with their time.
  const under = new Map();
  const wanted = process.env.QUILL_PROFILE_UNDER ? new RegExp(process.env.QUILL_PROFILE_UNDER) : null;
  if (wanted)
    for (let i = 0; i < samples.length; i++) {
      const chain = stack(i).reverse();
      const at = chain.findIndex((l) => wanted.test(l));
      if (at >= 0) add(under, chain.slice(at + 1, at + 1 + Number(process.env.QUILL_PROFILE_DEPTH ?? 3)).join(' > ') || '(self)', (timeDeltas[i + 1] ?? 0) / 1000);
    }
  const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, TOP).map(([k, v]) => `  ${v.toFixed(1).padStart(8)} ms  ${k}`).join('\n');
  return `timeline:\n${lines.join('\n')}\nself:\n${top(self)}\ntotal:\n${top(total)}` + (wanted ? `\nunder:\n${top(under)}` : '');
}

try {
  const page = await context.newPage();
  await showVault(page, await host.url, vault, 'small.md');
  await page.waitForTimeout(3000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  await page.locator(row('small.md')).click();
  await page.locator('.note-editor[data-ready="true"][data-path="small.md"]').waitFor({ timeout: 60_000 });
  await cdp.send('Profiler.start');
  const { ms, ready } = await openFromSmall(page, row, 'big.md');
  const { profile } = await cdp.send('Profiler.stop');
  console.log(`open ${ms} ms (editor's own count ${await ready.getAttribute('data-open-ms')} ms)`);
  console.log(summarise(profile));
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
