// Code and data files as highlighted, read-only text.
import { useEffect, useRef } from 'react';
import { Compartment, EditorState } from '@codemirror/state';
import { EditorView, lineNumbers } from '@codemirror/view';
import { syntaxHighlighting } from '@codemirror/language';
import { codeHighlight, noteHighlight } from '../highlight';
import { fileTypeOf } from '../sync';
import { FileCard } from './FileCard';
import { MAX_CODE_BYTES, tooBigMessage } from './limits';
import { decodeUtf8, readBytes, statSize, useAsync } from './useFile';
import { Loading, type ViewerProps } from './viewerKit';

const codeTheme = EditorView.theme({
  '&': { height: '100%', fontSize: 'var(--fs-sm, 13px)', color: 'var(--text-primary)', background: 'transparent' },
  '.cm-scroller': { fontFamily: 'var(--font-mono)', lineHeight: '1.6' },
  '.cm-content': { padding: 'var(--sp-3) 0' },
  '.cm-line': { padding: '0 var(--sp-4)' },
  '.cm-gutters': { background: 'var(--bg-subtle)', color: 'var(--text-secondary)', border: '0', borderRight: '1px solid var(--border)' },
  '&.cm-focused': { outline: 'none' },
});


type Outcome = { tooBig: string } | { text: string };

export default function CodeView({ path }: ViewerProps) {
  const load = useAsync<Outcome>(async () => {
    const big = tooBigMessage(await statSize(path), MAX_CODE_BYTES, false);
    if (big) return { tooBig: big };
    return { text: decodeUtf8(await readBytes(path)) };
  }, [path], 'code preview failed');
  if (load.state === 'loading') return <Loading />;
  if (load.state === 'failed')
    return <FileCard path={path} reason="Couldn't read this file." />;
  if ('tooBig' in load.value) return <FileCard path={path} reason={load.value.tooBig} />;
  return <CodeText path={path} text={load.value.text} />;
}

function CodeText({ path, text }: { path: string; text: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const language = new Compartment();
    const view = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: text,
        extensions: [
          EditorState.readOnly.of(true),
          EditorView.editable.of(false),
          lineNumbers(),
          EditorView.lineWrapping,
          syntaxHighlighting(noteHighlight),
          syntaxHighlighting(codeHighlight),
          codeTheme,
          language.of([]),
        ],
      }),
    });
    let live = true;
    const load = fileTypeOf(path)?.language;
    if (load)
      load().then(
        (support) => live && view.dispatch({ effects: language.reconfigure(support) }),
        (err) => console.warn('[preview] grammar load failed', err),
      );
    return () => {
      live = false;
      view.destroy();
    };
  }, [path, text]);
  return <div className="file-preview-code" ref={host} />;
}
