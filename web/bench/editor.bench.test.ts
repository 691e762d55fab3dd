// Open-to-ready and keystroke latency of the note editor for large notes.
import { it } from 'vitest';
import { createHash } from 'node:crypto';
import { EditorView } from '@codemirror/view';
import { yCollab } from 'y-codemirror.next';
import { NoteBridge, type BridgeIo } from '../src/bridge';
import { createEditorState } from '../src/editor/createEditorState';

Range.prototype.getClientRects = (() => Object.assign([], { item: () => null })) as never;
Range.prototype.getBoundingClientRect = () => ({ left: 0, right: 0, top: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0, toJSON() {} });

function note(size: number) {
  const para = '## Section\n\nSome text with **bold**, a [[Link]] and a #tag, then more words to fill the line.\n\n- [ ] a task\n- item\n\n';
  return para.repeat(Math.ceil(size / para.length)).slice(0, size);
}
function io(text: string): BridgeIo {
  let row = 0;
  return {
    readFile: async () => text,
    writeFileAtomic: async () => 'written',
    sha256: (t) => createHash('sha256').update(t).digest('hex'),
    persistence: {
      loadState: async () => ({ snapshot: null, updates: [], updateCount: 0 }),
      appendUpdate: async () => ++row,
      saveSnapshot: async () => {},
    },
  };
}
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

it('open-to-ready and keystroke latency', async () => {
  for (const [name, size] of [['1 MB', 1_000_000], ['5 MB', 5_000_000], ['10 MiB', 10_485_760]] as const) {
    const text = note(size);
    const opens: number[] = [];
    const keys: number[] = [];
    for (let round = 0; round < 3; round++) {
      const t0 = performance.now();
      const bridge = await NoteBridge.open(io(text), { docId: 'd', path: 'n.md', config: { egestDebounceMs: 1e9 } });
      const host = document.createElement('div');
      document.body.append(host);
      const view = new EditorView({
        state: createEditorState({ doc: bridge.text.toString(), collab: true, path: 'n.md', extraExtensions: [yCollab(bridge.text, null, { undoManager: bridge.undo })] }),
        parent: host,
      });
      opens.push(performance.now() - t0);
      for (let k = 0; k < 40; k++) {
        const at = view.state.doc.length >> 1;
        const t1 = performance.now();
        view.dispatch({ changes: { from: at, insert: 'x' }, userEvent: 'input.type' });
        keys.push(performance.now() - t1);
      }
      view.destroy();
      bridge.destroy();
      host.remove();
    }
    console.log(
      `${name}: open-to-ready p50 ${pct(opens, 50).toFixed(0)} ms p95 ${pct(opens, 95).toFixed(0)} ms; ` +
        `keystroke p50 ${pct(keys, 50).toFixed(2)} ms p95 ${pct(keys, 95).toFixed(2)} ms`,
    );
  }
});
