// Read-only text tabs and comparison views for recovery copies, deleted notes and notes.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { MergeView, unifiedMergeView } from '@codemirror/merge';
import { useAppStore } from '../store';
import type { TextSource } from '../store';
import { readOnlyViewerExtensions, viewerDoc } from './createEditorState';
import { loadSourceText, sourceErrorText } from './recoveryOps';
import { countsLabel, lineChangeCounts } from './review';
import './recovery.css';

export const SIDE_BY_SIDE_MIN_PX = 720;
const COLLAPSE = { margin: 3, minSize: 8 };

type Loaded = { state: 'loading' } | { state: 'error'; text: string } | { state: 'ok'; text: string };

/** Loads the sources together; `reload` changes start a new load. */
function useSources(sources: TextSource[], reload: number): Loaded[] {
  const key = JSON.stringify(sources);
  const [out, setOut] = useState<Loaded[]>(() => sources.map(() => ({ state: 'loading' })));
  useEffect(() => {
    let alive = true;
    setOut(sources.map(() => ({ state: 'loading' })));
    void Promise.all(sources.map((s) => loadSourceText(s).then(
      (text): Loaded => ({ state: 'ok', text }),
      (err): Loaded => ({ state: 'error', text: sourceErrorText(err) }),
    ))).then((r) => alive && setOut(r));
    return () => void (alive = false);
  }, [key, reload]);
  return out;
}

export const sourcePath = (s: TextSource, fallback?: string) =>
  s.type === 'copy' ? s.relPath : s.type === 'note' ? s.path : (fallback ?? 'note.md');

export function ReadOnlyText(props: { text: string; path: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!host.current) return;
    const doc = viewerDoc(props.text);
    const view = new EditorView({
      state: EditorState.create({ doc, extensions: readOnlyViewerExtensions({ doc, path: props.path, lineNumbers: useAppStore.getState().lineNumbers }) }),
      parent: host.current,
    });
    return () => view.destroy();
  }, [props.text, props.path]);
  return <div className="recovery-viewer" ref={host} />;
}

/** The text tab's body: "Loading…", the error, or the text read-only. */
export function SourceText(props: { source: TextSource; path: string; reload?: number }) {
  const [loaded] = useSources([props.source], props.reload ?? 0);
  if (loaded.state === 'loading') return <p className="recovery-status" role="status">Loading…</p>;
  if (loaded.state === 'error') return <p className="recovery-error" role="alert">{loaded.text}</p>;
  return <ReadOnlyText text={loaded.text} path={props.path} />;
}

export function TextTabView(props: { title: string; subtitle: string; source: TextSource; path: string }) {
  return (
    <section className="recovery-tab" aria-label={props.title}>
      <header className="recovery-head">
        <span className="recovery-title">{props.title}</span>
        <span className="recovery-sub"> · {props.subtitle}</span>
        <span className="recovery-badge">Read-only</span>
      </header>
      <SourceText source={props.source} path={props.path} />
    </section>
  );
}

/** Width of an element, followed as it resizes. */
function useWidth(el: React.RefObject<HTMLElement | null>): number | null {
  const [w, setW] = useState<number | null>(null);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    setW(node.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setW(node.clientWidth));
    ro.observe(node);
    return () => ro.disconnect();
  }, []);
  return w;
}

export const compareLayout = (width: number) => (width >= SIDE_BY_SIDE_MIN_PX ? 'split' : 'unified');

function MergeBody(props: { left: string; right: string; path: string; layout: 'split' | 'unified' }) {
  const host = useRef<HTMLDivElement>(null);
  // in the same commit as the layout attribute, so the old views never sit under the new layout
  useLayoutEffect(() => {
    const parent = host.current;
    if (!parent) return;
    const lineNumbers = useAppStore.getState().lineNumbers;
    const side = (text: string) => {
      const doc = viewerDoc(text);
      return { doc, extensions: readOnlyViewerExtensions({ doc, path: props.path, lineNumbers }) };
    };
    if (props.layout === 'split') {
      const mv = new MergeView({ a: side(props.left), b: side(props.right), parent, highlightChanges: true, gutter: true, collapseUnchanged: COLLAPSE });
      return () => mv.destroy();
    }
    const b = side(props.right);
    const view = new EditorView({
      state: EditorState.create({
        doc: b.doc,
        extensions: [...b.extensions, unifiedMergeView({
          original: viewerDoc(props.left), highlightChanges: true, gutter: true, syntaxHighlightDeletions: false, mergeControls: false,
          collapseUnchanged: COLLAPSE,
        })],
      }),
      parent,
    });
    return () => view.destroy();
  }, [props.left, props.right, props.path, props.layout]);
  return <div className={`compare-body compare-${props.layout}`} data-layout={props.layout} ref={host} />;
}

export interface CompareSide {
  label: string;
  source: TextSource;
}

export function CompareView(props: { left: CompareSide; right: CompareSide; path: string; reload?: number }) {
  const [own, setOwn] = useState(0);
  const [left, right] = useSources([props.left.source, props.right.source], own + (props.reload ?? 0));
  const box = useRef<HTMLDivElement>(null);
  const width = useWidth(box);
  const both = left.state === 'ok' && right.state === 'ok' ? { l: left.text, r: right.text } : null;
  const failed = [left, right].find((x) => x.state === 'error') as { text: string } | undefined;
  return (
    <div className="compare-view" ref={box}>
      <div className="compare-head">
        <span className="compare-label compare-left">{props.left.label}</span>
        <span className="compare-label compare-right">{props.right.label}</span>
        {both && <span className="compare-counts">{countsLabel(lineChangeCounts(both.l, both.r))}</span>}
        <button type="button" className="btn" onClick={() => setOwn((n) => n + 1)}>Refresh</button>
      </div>
      {failed ? (
        <p className="recovery-error" role="alert">{failed.text}</p>
      ) : !both || width === null ? (
        <p className="recovery-status" role="status">Loading…</p>
      ) : (
        <MergeBody left={both.l} right={both.r} path={props.path} layout={compareLayout(width)} />
      )}
    </div>
  );
}
