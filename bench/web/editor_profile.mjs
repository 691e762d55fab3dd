// Where a keystroke's time goes in a large note: types saved keys at a steady pace
// into a small note and into a note of the given size (after it has been open a
// while), under Chromium's sampling profiler, and prints per note the JS functions
// with the most self time and the most total time per key, and the page's script,
// style and layout time per key. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/editor_profile.mjs [bytes] [settle-seconds] [end|start|middle]
// (where in the note the keys are typed; the end by default). QUILL_PROFILE_KEYS and QUILL_PROFILE_PACE
// set how many keys and how many ms apart (20 keys, 450 ms); settle 0 types while the note is still parsed.
// QUILL_PROFILE_MAPS: the page's chunks with hidden source maps (see open_profile.mjs): the time per key by phase.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost } from '../../web/e2e/support.mjs';
import { note, openVault, profileFrames, profilePhases } from './common.mjs';

const bytes = Number(process.argv[2] ?? 5_000_000);
const settle = Number(process.argv[3] ?? 20) * 1000;
const KEYS = Number(process.env.QUILL_PROFILE_KEYS ?? 20);
const PACE = Number(process.env.QUILL_PROFILE_PACE ?? 450);
const AT = process.argv[4] ?? 'end';
const TOP = Number(process.env.QUILL_PROFILE_TOP ?? 25);

const home = mkdtempSync(join(tmpdir(), 'quill-editor-profile-'));
const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
const vault = join(home, 'Documents', 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'small.md'), note(3000));
writeFileSync(join(vault, 'big.md'), note(bytes));

const host = startHost(home);
const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
const row = (p) => `.tree-row[data-tree-path="${p}"], button.tree-row[title="${p}"]`;

// Self and total sample time per function frame.
function summarise(profile, keys) {
  const { self, total, busy, stack, add, samples, timeDeltas } = profileFrames(profile);
  // Callers of the functions named in QUILL_PROFILE_CALLERS, each with its share.
  const callers = new Map();
  const wanted = process.env.QUILL_PROFILE_CALLERS ? new RegExp(process.env.QUILL_PROFILE_CALLERS) : null;
  if (wanted)
    for (let i = 0; i < samples.length; i++) {
      const dt = (timeDeltas[i + 1] ?? 0) / 1000;
      const chain = stack(i);
      const at = chain.findIndex((l) => wanted.test(l));
      // With QUILL_PROFILE_DOWN the frames under the match instead, leaf first.
      if (at >= 0) add(callers, (process.env.QUILL_PROFILE_DOWN ? chain.slice(Math.max(0, at - 6), at + 1) : chain.slice(at, at + 6)).join(' < '), dt);
    }
  const top = (m) => [...m].sort((a, b) => b[1] - a[1]).slice(0, TOP).map(([k, v]) => `  ${(v / keys).toFixed(2).padStart(8)} ms  ${k}`).join('\n');
  return `busy ${(busy / keys).toFixed(1)} ms per key\nself per key:\n${top(self)}\ntotal per key:\n${top(total)}` +
    (wanted ? `\ncallers per key:\n${top(callers)}` : '');
}

try {
  const page = await context.newPage();
  await page.goto(await host.url);
  await openVault(page, vault);
  await page.reload();
  await showNotes(page);
  await page.locator(row('small.md')).waitFor({ timeout: 60_000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

  for (const name of ['small.md', 'big.md']) {
    await page.locator(row(name)).click();
    await page.locator(`.note-editor[data-ready="true"][data-path="${name}"]`).waitFor({ timeout: 300_000 });
    if (name === 'big.md') await page.waitForTimeout(settle);
    await page.locator('.note-editor .cm-content').click();
    await page.keyboard.press(AT === 'end' ? 'Control+End' : 'Control+Home');
    if (AT === 'middle') {
      // Down a few thousand lines, then to the end of that line.
      for (let k = 0; k < 40; k++) await page.keyboard.press('PageDown');
      await page.keyboard.press('End');
    }
    await page.evaluate(() => {
      window.__keyLat = [];
      document.querySelector('.note-editor .cm-content').addEventListener('keydown', (e) => {
        const t = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keyLat.push(performance.now() - t), 0));
      }, true);
    });
    await page.waitForTimeout(1500);
    const m0 = await metrics();
    await cdp.send('Profiler.start');
    for (let k = 0; k < KEYS; k++) {
      await page.keyboard.press('KeyQ');
      await page.waitForTimeout(PACE);
    }
    await page.waitForTimeout(1000);
    const { profile } = await cdp.send('Profiler.stop');
    const m1 = await metrics();
    const lat = (await page.evaluate(() => window.__keyLat)).sort((a, b) => a - b);
    const per = (k) => (((m1[k] - m0[k]) * 1000) / KEYS).toFixed(1);
    console.log(`\n=== ${name}: frame p50 ${lat[lat.length >> 1].toFixed(0)} ms, max ${lat[lat.length - 1].toFixed(0)} ms; ` +
      `per key: script ${per('ScriptDuration')} ms, style ${per('RecalcStyleDuration')} ms, layout ${per('LayoutDuration')} ms, task ${per('TaskDuration')} ms`);
    if (process.env.QUILL_PROFILE_MAPS)
      for (const [k, v] of [...(await profilePhases(profile, process.env.QUILL_PROFILE_MAPS))].sort((a, b) => b[1] - a[1]))
        if (v / KEYS >= 0.05) console.log(`  ${(v / KEYS).toFixed(2).padStart(8)} ms  ${k}`);
    console.log(summarise(profile, KEYS));
  }
} finally {
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(userData, { recursive: true, force: true });
}
