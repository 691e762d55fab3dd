// Graph view benchmark on the headless host with Chromium on SwiftShader:
// for vaults of N notes with about 3N links, the time from Ctrl+G to the first
// frame and to a calm layout (page simulation up to 8,000 notes, the worker
// above), the frames the view draws once its layout is at rest (the goal is
// none with the worker), frame times while dragging a node against a bare
// instanced draw of the same nodes and edges in the same page (the goal is a
// drag p95 within 3× the bare p95), how long a pointer move waits before it is
// handled (the goal is within one frame), the page's JS heap, and the time of
// the commands behind a patch of 100 notes against a full load. With --2d, the
// frame time of the capped 2D drawing at 600 notes instead. Not run by CI.
// Usage (from web/): QUILL_BUILD_DIR=../build/<dir> node ../bench/web/graph_bench.mjs [--2d] [sizes...]
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { chromiumArgs, showNotes, startHost } from '../../web/e2e/support.mjs';
import { openVault, pct } from './common.mjs';

const flat = process.argv.includes('--2d');
const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!sizes.length) sizes.push(...(flat ? [600] : [1_000, 10_000, 50_000]));

const ms = (x) => `${Math.round(x)} ms`;

// N notes in 50 folders, each linking to 3 others chosen by a fixed generator.
function makeVault(dir, n) {
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let f = 0; f < 50; f++) mkdirSync(join(dir, `f${f}`), { recursive: true });
  for (let i = 0; i < n; i++) {
    const links = [1, 2, 3].map(() => `[[n${Math.floor(rnd() * n)}]]`).join(' ');
    writeFileSync(join(dir, `f${i % 50}`, `n${i}.md`), `# n${i}\n\n${links}\n`);
  }
}

// Frame intervals from the page's own animation frames while `during` runs.
async function frameTimes(page, during) {
  await page.evaluate(() => {
    window.__ft = [];
    window.__ftOn = true;
    let last = 0;
    const f = (t) => {
      if (last) window.__ft.push(t - last);
      last = t;
      if (window.__ftOn) requestAnimationFrame(f);
    };
    requestAnimationFrame(f);
  });
  await during();
  return page.evaluate(() => {
    window.__ftOn = false;
    return window.__ft;
  });
}

// Counts the draw calls and drawn frames of the view's canvas, and keeps the
// last data uploaded to each of its buffers while `capture` is set.
function instrument() {
  const P = window.WebGL2RenderingContext?.prototype;
  if (!P) return;
  const st = (window.__gfx = { draws: 0, frames: 0, bufs: new Map(), bound: null, capture: false, drew: false, inputs: [] });
  const ours = (gl) => gl.canvas?.classList?.contains('graph-canvas');
  for (const name of ['drawArrays', 'drawArraysInstanced', 'drawElements', 'drawElementsInstanced']) {
    const f = P[name];
    P[name] = function (...a) {
      if (ours(this)) {
        st.draws++;
        st.drew = true;
      }
      return f.apply(this, a);
    };
  }
  const bind = P.bindBuffer;
  P.bindBuffer = function (t, b) {
    if (t === this.ARRAY_BUFFER && ours(this)) st.bound = b;
    return bind.call(this, t, b);
  };
  const sub = P.bufferSubData;
  P.bufferSubData = function (t, off, data, from, len) {
    if (st.capture && ours(this) && t === this.ARRAY_BUFFER && st.bound) st.bufs.set(st.bound, data.slice(from ?? 0, (from ?? 0) + (len ?? data.length)));
    return sub.apply(this, arguments);
  };
  const count = () => {
    if (st.drew) st.frames++;
    st.drew = false;
    requestAnimationFrame(count);
  };
  requestAnimationFrame(count);
  // how long each pointer move waited before the page handled it
  addEventListener('pointermove', (e) => st.inputs.push(performance.now() - e.timeStamp), { capture: true, passive: true });
}

// The same nodes and edges the view last uploaded, drawn bare (flat colours, no
// background, glow, shading or labels) on a canvas of the same size on top,
// uploaded and drawn on every frame: the frame intervals of `frames` frames.
async function bareDraw(page, nodes, links, frames) {
  return page.evaluate(async ({ nodes, links, frames }) => {
    const st = window.__gfx;
    const all = [...st.bufs.values()];
    const nd = all.find((b) => b.length === nodes * 6);
    const ed = all.find((b) => b.length === links * 4);
    if (!nd || !ed) return null;
    const app = document.querySelector('.graph-canvas');
    const c = document.createElement('canvas');
    c.width = app.width;
    c.height = app.height;
    Object.assign(c.style, { position: 'fixed', left: '0', top: '0', width: `${app.clientWidth}px`, height: `${app.clientHeight}px`, zIndex: '100000' });
    document.body.append(c);
    const gl = c.getContext('webgl2', { antialias: false, alpha: false, premultipliedAlpha: true, depth: false, stencil: false });
    const prog = (vs, fs) => {
      const p = gl.createProgram();
      for (const [type, src] of [[gl.VERTEX_SHADER, vs], [gl.FRAGMENT_SHADER, fs]]) {
        const sh = gl.createShader(type);
        gl.shaderSource(sh, src);
        gl.compileShader(sh);
        gl.attachShader(p, sh);
      }
      gl.linkProgram(p);
      return p;
    };
    const head = '#version 300 es\nprecision highp float;\nlayout(location = 0) in vec2 a_corner;\nuniform vec2 u_view; uniform float u_scale; uniform vec2 u_pan;\n';
    const clip = 'gl_Position = vec4(p.x / u_view.x * 2.0 - 1.0, 1.0 - p.y / u_view.y * 2.0, 0.0, 1.0);';
    const edgeProg = prog(`${head}layout(location = 1) in vec4 a_seg;
      void main() { vec2 p0 = a_seg.xy * u_scale + u_pan; vec2 p1 = a_seg.zw * u_scale + u_pan; vec2 d = p1 - p0; float l = length(d);
        vec2 dir = l > 1e-4 ? d / l : vec2(1.0, 0.0); vec2 p = mix(p0, p1, a_corner.x * 0.5 + 0.5) + vec2(-dir.y, dir.x) * a_corner.y * 0.8; ${clip} }`,
      '#version 300 es\nprecision highp float;\nout vec4 o;\nvoid main() { o = vec4(0.13, 0.17, 0.27, 0.3); }');
    const nodeProg = prog(`${head}layout(location = 1) in vec3 a_node; layout(location = 2) in vec3 a_color; out vec2 v_c; out vec3 v_col;
      void main() { float rs = a_node.z * u_scale; float r = sqrt(rs * rs + 4.41); vec2 p = a_node.xy * u_scale + u_pan + a_corner * r; v_c = a_corner; v_col = a_color; ${clip} }`,
      '#version 300 es\nprecision highp float;\nin vec2 v_c; in vec3 v_col; out vec4 o;\nvoid main() { if (dot(v_c, v_c) > 1.0) discard; o = vec4(v_col, 1.0); }');
    const quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const vao = (data, attrs, stride) => {
      const v = gl.createVertexArray();
      gl.bindVertexArray(v);
      gl.bindBuffer(gl.ARRAY_BUFFER, quad);
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
      const b = gl.createBuffer();
      gl.bindBuffer(gl.ARRAY_BUFFER, b);
      gl.bufferData(gl.ARRAY_BUFFER, data.byteLength, gl.DYNAMIC_DRAW);
      for (const [loc, size, off] of attrs) {
        gl.enableVertexAttribArray(loc);
        gl.vertexAttribPointer(loc, size, gl.FLOAT, false, stride * 4, off * 4);
        gl.vertexAttribDivisor(loc, 1);
      }
      gl.bindVertexArray(null);
      return { v, b, data };
    };
    const E = vao(ed, [[1, 4, 0]], 4);
    const N = vao(nd, [[1, 3, 0], [2, 3, 3]], 6);
    // the camera fits the nodes in the view with a 40 px margin, as the view does
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i < nodes; i++) {
      x0 = Math.min(x0, nd[i * 6]); x1 = Math.max(x1, nd[i * 6]);
      y0 = Math.min(y0, nd[i * 6 + 1]); y1 = Math.max(y1, nd[i * 6 + 1]);
    }
    const W = c.width, H = c.height;
    const scale = Math.min((W - 80) / Math.max(1, x1 - x0), (H - 80) / Math.max(1, y1 - y0));
    const pan = [W / 2 - ((x0 + x1) / 2) * scale, H / 2 - ((y0 + y1) / 2) * scale];
    const draw = () => {
      gl.viewport(0, 0, W, H);
      gl.clearColor(0.03, 0.035, 0.06, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
      for (const [p, V, count] of [[edgeProg, E, links], [nodeProg, N, nodes]]) {
        gl.useProgram(p);
        gl.uniform2f(gl.getUniformLocation(p, 'u_view'), W, H);
        gl.uniform1f(gl.getUniformLocation(p, 'u_scale'), scale);
        gl.uniform2f(gl.getUniformLocation(p, 'u_pan'), pan[0], pan[1]);
        gl.bindBuffer(gl.ARRAY_BUFFER, V.b);
        gl.bufferSubData(gl.ARRAY_BUFFER, 0, V.data);
        gl.bindVertexArray(V.v);
        gl.drawArraysInstanced(gl.TRIANGLE_STRIP, 0, 4, count);
      }
      gl.bindVertexArray(null);
    };
    const times = await new Promise((done) => {
      const out = [];
      let last = 0;
      const f = (t) => {
        if (last) out.push(t - last);
        last = t;
        if (out.length >= frames) return done(out);
        draw();
        requestAnimationFrame(f);
      };
      requestAnimationFrame(f);
    });
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    c.remove();
    return times;
  }, { nodes, links, frames });
}

// A node near the middle of the canvas: where the uploaded nodes put one (the
// camera still fits them in the view), else found with the mouse.
async function nodeNearCentre(page, nodes) {
  const box = await page.locator('.graph-canvas').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const guess = await page.evaluate(({ nodes, w, h }) => {
    const nd = [...(window.__gfx?.bufs.values() ?? [])].find((b) => b.length === nodes * 6);
    if (!nd) return null;
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i < nodes; i++) {
      x0 = Math.min(x0, nd[i * 6]); x1 = Math.max(x1, nd[i * 6]);
      y0 = Math.min(y0, nd[i * 6 + 1]); y1 = Math.max(y1, nd[i * 6 + 1]);
    }
    const scale = Math.min((w - 80) / Math.max(1, x1 - x0), (h - 80) / Math.max(1, y1 - y0));
    const at = (i) => [w / 2 + (nd[i * 6] - (x0 + x1) / 2) * scale, h / 2 + (nd[i * 6 + 1] - (y0 + y1) / 2) * scale];
    let best = 0, bestD = Infinity;
    for (let i = 0; i < nodes; i++) {
      const [x, y] = at(i);
      const d = Math.hypot(x - w / 2, y - h / 2) - nd[i * 6 + 2] * scale * 4;
      if (d < bestD) [best, bestD] = [i, d];
    }
    return at(best);
  }, { nodes, w: box.width, h: box.height });
  const hovering = async () => /is-hovering-node/.test((await page.locator('.graph-canvas').getAttribute('class')) ?? '');
  if (guess) {
    await page.mouse.move(box.x + guess[0], box.y + guess[1]);
    if (await hovering()) return [box.x + guess[0], box.y + guess[1]];
  }
  for (let k = 0; k < 600; k++) {
    const a = k * 0.5;
    const r = 3 * Math.sqrt(k) * 4;
    const x = cx + r * Math.cos(a);
    const y = cy + r * Math.sin(a);
    await page.mouse.move(x, y);
    if (await hovering()) return [x, y];
  }
  return null;
}

const args = [...chromiumArgs, flat ? '--disable-webgl' : '--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
for (const n of sizes) {
  const home = mkdtempSync(join(tmpdir(), 'quill-graph-bench-'));
  const userData = mkdtempSync(join(tmpdir(), 'quill-chromium-'));
  const vault = join(home, 'Documents', 'vault');
  mkdirSync(vault, { recursive: true });
  makeVault(vault, n);
  const host = startHost(home);
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium', headless: true, args, viewport: { width: 1200, height: 760 },
  });
  await context.addInitScript(instrument);
  try {
    const page = await context.newPage();
    await page.goto(await host.url);
    await openVault(page, vault);
    await page.reload();
    await showNotes(page);
    await page.locator('.tree-row').first().waitFor({ timeout: 300_000 });
    await page.waitForFunction(async (n) => (await window.__QUILL__.invoke('list_note_titles', { expectedEpoch: null })).length === n,
      n, { timeout: 600_000, polling: 1000 });

    const start = await page.evaluate(() => performance.now());
    await page.keyboard.press('Control+g');
    const marks = await page.waitForFunction(() => {
      const m = (name) => performance.getEntriesByName(`pelmar:graph:${name}`)[0]?.startTime;
      return m('first-frame') && m('settled') ? [m('first-frame'), m('settled')] : null;
    }, null, { timeout: 900_000, polling: 200 }).then((h) => h.jsonValue());
    const line = await page.locator('.graph-diag').textContent();
    const counts = await page.locator('.graph-counts').textContent();

    const shown = Number(/nodes (\d+)/.exec(line)?.[1] ?? 0);
    const links = Number(/([\d,]+) links?/.exec(counts)?.[1].replace(/,/g, '') ?? 0);
    // the intro's frames (1.15 s after the layout settles) are over before the view is watched at rest
    await page.evaluate(() => window.__gfx && (window.__gfx.capture = true));
    await page.waitForTimeout(1500);
    await page.evaluate(() => window.__gfx && (window.__gfx.capture = false));
    const gfx = () => page.evaluate(() => ({ draws: window.__gfx?.draws ?? 0, frames: window.__gfx?.frames ?? 0 }));
    const before = await gfx();
    const idle = await frameTimes(page, () => page.waitForTimeout(3000));
    const idleDrawn = (await gfx()).frames - before.frames;
    let drag = [];
    let dragDrawn = 0;
    let inputs = [];
    const at = await nodeNearCentre(page, shown);
    if (at) {
      await page.evaluate(() => {
        window.__gfx.inputs = [];
        window.__gfx.capture = true;
      });
      const b0 = await gfx();
      drag = await frameTimes(page, async () => {
        await page.mouse.down();
        for (let k = 1; k <= 90; k++) await page.mouse.move(at[0] + 80 * Math.sin(k / 9), at[1] + 60 * (1 - Math.cos(k / 9)));
        await page.mouse.up();
      });
      dragDrawn = (await gfx()).frames - b0.frames;
      inputs = await page.evaluate(() => {
        window.__gfx.capture = false;
        return window.__gfx.inputs;
      });
    }
    const bare = drag.length ? await bareDraw(page, shown, links, 60) : null;
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const heap = metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0;

    // The commands behind a patch of 100 modified notes and behind a full load.
    const io = await page.evaluate(async (n) => {
      const q = window.__QUILL__;
      const paths = Array.from({ length: 100 }, (_, i) => Math.floor((i * n) / 100)).map((k) => `f${k % 50}/n${k}.md`);
      let t = performance.now();
      const metas = await Promise.all(paths.map((path) => q.invoke('get_note_meta', { path })));
      await q.invoke('graph_edges_for', { noteIds: metas.map((m) => m.id) });
      const patch = performance.now() - t;
      t = performance.now();
      await Promise.all([q.invoke('list_note_titles', { expectedEpoch: null }), q.invoke('graph_edges', {})]);
      return { patch, full: performance.now() - t };
    }, n);

    console.log(`${n} notes (${counts}; ${flat ? '2D' : line.split(' · ').slice(0, 2).join(' · ')}):`);
    console.log(`  first frame ${ms(marks[0] - start)}, calm layout ${ms(marks[1] - start)} after Ctrl+G`);
    console.log(`  at rest: ${idleDrawn} frames drawn in 3 s; page frames p50 ${ms(pct(idle, 0.5))} p95 ${ms(pct(idle, 0.95))}`);
    if (drag.length) {
      console.log(`  dragging a node: ${dragDrawn} frames drawn, p50 ${ms(pct(drag, 0.5))} p95 ${ms(pct(drag, 0.95))}; pointer moves waited p50 ${ms(pct(inputs, 0.5))} p95 ${ms(pct(inputs, 0.95))}`);
      if (bare) console.log(`  bare instanced draw of the same ${shown} nodes and ${links} edges: p50 ${ms(pct(bare, 0.5))} p95 ${ms(pct(bare, 0.95))}; drag p95 / bare p95 = ${(pct(drag, 0.95) / pct(bare, 0.95)).toFixed(2)}`);
      else console.log('  bare instanced draw: the uploaded nodes and edges were not found');
    } else console.log('  no node found to drag');
    console.log(`  JS heap ${(heap / 1048576).toFixed(0)} MiB; commands: patch of 100 notes ${ms(io.patch)}, full load ${ms(io.full)}`);
  } finally {
    await context.close();
    await host.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(userData, { recursive: true, force: true });
  }
}
