// Asset port benchmark on the headless host: a 4 GiB vault file read start
// to end and by seeks (1 MiB ranges at random offsets), with the host's peak
// memory and the bridge's answer time while the file streams. The file is
// sparse, so the figures are the host's own cost, not the disk's.
// Not run by CI. Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/asset_bench.mjs [GiB]
import { closeSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from '../../web/e2e/support.mjs';
import { pct } from './common.mjs';

const gib = Number(process.argv[2] ?? 4);
const size = gib * 2 ** 30;
const rss = (pid, key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// The whole file through curl in its own process, so reading it does not
// slow this process's bridge calls.
function curlDownload(url, headers) {
  return new Promise((ok, fail) => {
    const args = ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download} %{time_total}', url];
    for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
    execFile('curl', args, (e, out) => {
      if (e) return fail(e);
      const [status, bytes, secs] = out.split(' ').map(Number);
      ok({ status, bytes, ms: secs * 1000 });
    });
  });
}

// Reads a GET to its end; answers the bytes seen and the time taken.
function download(port, path, headers) {
  return new Promise((ok, fail) => {
    const t = performance.now();
    let bytes = 0;
    const req = request({ host: '127.0.0.1', port, path, headers }, (res) => {
      res.on('data', (d) => (bytes += d.length));
      res.on('end', () => ok({ status: res.statusCode, bytes, ms: performance.now() - t }));
    });
    req.on('error', fail);
    req.end();
  });
}

const home = mkdtempSync(join(tmpdir(), 'quill-asset-bench-'));
const vault = join(home, 'vault');
mkdirSync(vault, { recursive: true });
writeFileSync(join(vault, 'a.md'), '# A\n');
const file = join(vault, 'big.bin');
const fd = openSync(file, 'w');
ftruncateSync(fd, size);
closeSync(fd);
const host = startHost(home);
try {
  const u = new URL(await host.url);
  const token = u.searchParams.get('token');
  const auth = { Authorization: `Bearer ${token}` };
  const ipc = (cmd, args = {}) =>
    fetch(`${u.origin}/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { ...auth, Origin: u.origin, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
  if ((await ipc('open_vault', { path: vault })).status !== 200) throw new Error('open_vault failed');
  const csp = (await fetch(`${u.origin}/`, { headers: auth })).headers.get('content-security-policy');
  const assetPort = Number(/media-src 'self' http:\/\/127\.0\.0\.1:(\d+)/.exec(csp)[1]);
  const path = `/${encodeURIComponent(file)}`;
  const pid = host.child.pid;
  const before = rss(pid, 'VmRSS');

  // The bridge at rest, then with the file streaming.
  const idle = [];
  for (let i = 0; i < 500; i++) {
    const t = performance.now();
    await (await ipc('plugin:app|version')).json();
    idle.push(performance.now() - t);
  }
  const latencies = [];
  let streaming = true;
  const pinger = (async () => {
    while (streaming) {
      const t = performance.now();
      await (await ipc('plugin:app|version')).json();
      latencies.push(performance.now() - t);
    }
  })();
  const whole = await curlDownload(`http://127.0.0.1:${assetPort}${path}`, auth);
  streaming = false;
  await pinger;
  if (whole.status !== 200 || whole.bytes !== size) throw new Error(`whole file: ${whole.status}, ${whole.bytes} bytes`);

  // Seeks: 1 MiB at random offsets.
  const seeks = [];
  for (let i = 0; i < 200; i++) {
    const start = Math.floor(Math.random() * (size - 2 ** 20));
    const r = await download(assetPort, path, { ...auth, Range: `bytes=${start}-${start + 2 ** 20 - 1}` });
    if (r.status !== 206 || r.bytes !== 2 ** 20) throw new Error(`seek: ${r.status}, ${r.bytes} bytes`);
    seeks.push(r.ms);
  }

  console.log(`asset port, ${gib} GiB file (sparse), ${process.env.QUILL_BUILD_DIR ?? 'build/dev'}`);
  console.log(`  start to end: ${(whole.ms / 1000).toFixed(2)} s, ${(size / 2 ** 20 / (whole.ms / 1000)).toFixed(0)} MiB/s`);
  console.log(`  host memory: ${before.toFixed(0)} MiB before, peak ${rss(pid, 'VmHWM').toFixed(0)} MiB`);
  console.log(`  bridge at rest: p50 ${pct(idle, 0.5).toFixed(2)} ms, p99 ${pct(idle, 0.99).toFixed(2)} ms`);
  console.log(`  bridge while streaming: ${latencies.length} calls, p50 ${pct(latencies, 0.5).toFixed(2)} ms, p99 ${pct(latencies, 0.99).toFixed(2)} ms, max ${Math.max(...latencies).toFixed(2)} ms`);
  console.log(`  1 MiB seeks: p50 ${pct(seeks, 0.5).toFixed(2)} ms, p99 ${pct(seeks, 0.99).toFixed(2)} ms`);
} finally {
  await host.stop();
  rmSync(home, { recursive: true, force: true });
}
