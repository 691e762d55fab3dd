// The round trip of a plain bridge command from the app's page in Chromium on
// the headless host: `plugin:app|version`, one after another and 8 at a time,
// p50 and p99 of each, and the TCP sockets on the app port afterwards (any
// state, TIME-WAIT included: about one per call when every answer closes its
// connection, a handful when connections are kept).
// Given several build folders, they take turns in the same run.
// Not run by CI. Usage (from web/):
//   node ../bench/web/bridge_rtt.mjs [calls=1000] <build folder>...
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { median, pct } from './common.mjs';

const args = process.argv.slice(2);
const calls = /^\d+$/.test(args[0] ?? '') ? Number(args.shift()) : 1000;
const builds = (args.length ? args : ['../build/dev']).map((b) => resolve(b));
const rounds = 3;

// One build at a time: support.mjs takes its program from QUILL_BUILD_DIR when loaded.
async function measure(build) {
  process.env.QUILL_BUILD_DIR = build;
  const { chromiumArgs, startHost } = await import(`../../web/e2e/support.mjs?build=${encodeURIComponent(build)}`);
  const home = mkdtempSync(join(tmpdir(), 'quill-rtt-bench-'));
  const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
  const host = startHost(home);
  const url = await host.url;
  const port = new URL(url).port;
  const context = await chromium.launchPersistentContext(userData, { executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  try {
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => !!window.__QUILL__);
    const accepted = () => Number(execFileSync('sh', ['-c', `ss -tanH state all '( sport = :${port} )' | wc -l`]).toString().trim());
    return await page.evaluate(async (n) => {
      const one = async () => {
        const t0 = performance.now();
        await window.__QUILL__.invoke('plugin:app|version', {});
        return performance.now() - t0;
      };
      for (let i = 0; i < 50; i++) await one();
      const serial = [];
      for (let i = 0; i < n; i++) serial.push(await one());
      const parallel = [];
      const t0 = performance.now();
      await Promise.all(Array.from({ length: 8 }, async () => { for (let i = 0; i < n / 8; i++) parallel.push(await one()); }));
      return { serial, parallel, parallelWall: performance.now() - t0 };
    }, calls).then((r) => ({ ...r, sockets: accepted() }));
  } finally {
    await context.close();
    await host.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  }
}

const results = new Map(builds.map((b) => [b, []]));
for (let r = 0; r < rounds; r++) for (const b of builds) results.get(b).push(await measure(b));
const ms = (x) => `${x.toFixed(2)} ms`;
for (const [b, rs] of results) {
  const serial = rs.flatMap((r) => r.serial);
  const parallel = rs.flatMap((r) => r.parallel);
  console.log(`${b}: one after another p50 ${ms(median(serial))} p99 ${ms(pct(serial, 0.99))}; 8 at a time p50 ${ms(median(parallel))}` +
    ` p99 ${ms(pct(parallel, 0.99))}, ${Math.round((calls * rounds) / (rs.reduce((s, r) => s + r.parallelWall, 0) / 1000))} calls/s;` +
    ` sockets on the app port afterwards ${rs.map((r) => r.sockets).join('/')}`);
}
