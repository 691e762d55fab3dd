// Rich note content: property round trips over many notes, large notes full of
// tables, pictures, diagrams and HTML blocks, and diagram renders cold and cached.
import { it } from 'vitest';
import { createHash } from 'node:crypto';
import { Compartment } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { ensureSyntaxTree } from '@codemirror/language';
import { yCollab } from 'y-codemirror.next';
import { NoteBridge, type BridgeIo } from '../src/bridge';
import { createEditorState } from '../src/editor/createEditorState';
import { parsedHeader, type HeaderOptions } from '../src/editor/header';
import { setPropertyValue } from '../src/editor/properties';
import { DiagramJobs } from '../src/editor/diagrams';

Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const header = (path: string): HeaderOptions => ({
  path, mode: 'visible', modeCompartment: new Compartment(), renameTo: async () => null, noteExists: async () => false,
  getPropertyKeys: () => [], getPropertyValues: () => [],
});
function io(text: string, written: string[]): BridgeIo {
  let row = 0;
  return {
    readFile: async () => text,
    writeFileAtomic: async (_p, t) => void written.push(t) ?? 'written',
    sha256: (t) => createHash('sha256').update(t).digest('hex'),
    persistence: { loadState: async () => ({ snapshot: null, updates: [], updateCount: 0 }), appendUpdate: async () => ++row, saveSnapshot: async () => {} },
  };
}
async function open(text: string, path: string, written: string[]) {
  const bridge = await NoteBridge.open(io(text, written), { docId: path, path, config: { egestDebounceMs: 0 } });
  const host = document.createElement('div');
  document.body.append(host);
  const view = new EditorView({
    state: createEditorState({
      doc: bridge.text.toString(), collab: true, path, header: header(path),
      extraExtensions: [yCollab(bridge.text, null, { undoManager: bridge.undo })],
    }),
    parent: host,
  });
  return { bridge, view, close: () => (view.destroy(), bridge.destroy(), host.remove()) };
}

it('property round trip on 1,000 notes', async () => {
  const times: number[] = [];
  const t0 = performance.now();
  for (let i = 0; i < 1000; i++) {
    const written: string[] = [];
    const t = performance.now();
    const n = await open(`---\nstatus: draft\ntags: [a, b]\nn: ${i}\n---\n# Note ${i}\n\nbody text\n`, `n${i}.md`, written);
    const res = parsedHeader(n.view.state.doc).result!;
    if (!res.ok) throw new Error('parse');
    const entry = res.entries[0];
    n.view.dispatch({ changes: setPropertyValue(entry, { kind: 'text', value: 'final' }), userEvent: 'input.properties' });
    await n.bridge.flushEgest();
    if (!written.at(-1)?.includes('status: final')) throw new Error('not written');
    times.push(performance.now() - t);
    n.close();
  }
  console.log(`property round trip, 1,000 notes: total ${(performance.now() - t0).toFixed(0)} ms; per note p50 ${pct(times, 50).toFixed(2)} ms p95 ${pct(times, 95).toFixed(2)} ms`);
});

function richNote(size: number) {
  const part =
    '## Section\n\nText with **bold** and a [[Link]].\n\n| A | B | C |\n| --- | :-: | --: |\n| one | two | three |\n| 4 | 5 | 6 |\n\n' +
    '![Pic|200](attachments/pic.png)\n\n<div><b>HTML</b> block <a href="https://x.example">link</a></div>\n\n```mermaid\ngraph TD; A-->B;\n```\n\n' +
    '```js\nconst x = 1;\n```\n\n';
  return '---\nstatus: draft\n---\n' + part.repeat(Math.ceil(size / part.length)).slice(0, size);
}

it('large rich notes: open-to-ready, keystrokes, caret moves across block widgets, scroll', async () => {
  for (const [name, size] of [['1 MB', 1_000_000], ['5 MB', 5_000_000]] as const) {
    const text = richNote(size);
    const opens: number[] = [];
    const keys: number[] = [];
    const moves: number[] = [];
    const scrolls: number[] = [];
    for (let round = 0; round < 3; round++) {
      const t0 = performance.now();
      const n = await open(text, 'rich.md', []);
      ensureSyntaxTree(n.view.state, n.view.state.doc.length, 100);
      opens.push(performance.now() - t0);
      const view = n.view;
      for (let k = 0; k < 40; k++) {
        const at = view.state.doc.length >> 1;
        const t1 = performance.now();
        view.dispatch({ changes: { from: at, insert: 'x' }, userEvent: 'input.type' });
        keys.push(performance.now() - t1);
      }
      // Caret moves line by line from the top, over tables, pictures, diagrams and HTML blocks.
      view.dispatch({ selection: { anchor: view.state.doc.line(4).from } });
      for (let k = 0; k < 60; k++) {
        const line = view.state.doc.lineAt(view.state.selection.main.head).number;
        const t1 = performance.now();
        view.dispatch({ selection: { anchor: view.state.doc.line(Math.min(view.state.doc.lines, line + 1)).from } });
        moves.push(performance.now() - t1);
      }
      // Scrolling: the viewport jumps through the note; each jump redraws its part.
      for (let k = 1; k <= 20; k++) {
        const t1 = performance.now();
        view.dispatch({ effects: EditorView.scrollIntoView(Math.floor((view.state.doc.length * k) / 21), { y: 'start' }) });
        scrolls.push(performance.now() - t1);
      }
      n.close();
    }
    const f = (xs: number[]) => `p50 ${pct(xs, 50).toFixed(2)} ms p95 ${pct(xs, 95).toFixed(2)} ms`;
    console.log(`${name} rich: open-to-ready ${f(opens)}; keystroke ${f(keys)}; caret move ${f(moves)}; scroll frame ${f(scrolls)}`);
  }
});

it('diagram render cold versus cached', async () => {
  // The job machinery around a renderer that costs what a real render costs here is measured
  // with mermaid itself when it loads in this environment; otherwise with a stand-in.
  let render: (s: string) => Promise<string>;
  try {
    const m = (await import('mermaid')).default;
    m.initialize({ startOnLoad: false, securityLevel: 'strict' });
    let n = 0;
    render = async (s) => (await m.render(`bench-${++n}`, s)).svg;
    await render('graph TD; A-->B;');
  } catch {
    render = async (s) => `<svg>${s}</svg>`;
    console.log('(mermaid did not load under jsdom; cold figure is the job overhead only)');
  }
  const jobs = new DiagramJobs((s) => render(s));
  const sources = Array.from({ length: 20 }, (_, i) => `graph TD; A${i}-->B${i};`);
  const cold: number[] = [];
  for (const s of sources) {
    const t = performance.now();
    await new Promise((ok) => jobs.request(s, 'light', ok));
    cold.push(performance.now() - t - 300);
  }
  const warm: number[] = [];
  for (const s of sources) {
    const t = performance.now();
    await new Promise((ok) => jobs.request(s, 'light', ok));
    warm.push(performance.now() - t);
  }
  console.log(`diagram render (after the 300 ms pause): cold p50 ${pct(cold, 50).toFixed(2)} ms; cached p50 ${pct(warm, 50).toFixed(3)} ms`);
});
