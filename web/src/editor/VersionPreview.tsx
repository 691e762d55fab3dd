// An old version shown read-only over the note while the pointer rests on it
// in the version history.
import { useEffect, useRef } from 'react';
import { EditorState } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useAppStore } from '../store';
import { createEditorState } from './createEditorState';
import { assetResolver } from './assets';
import { titleList } from './livePreview';
import { versionAge } from '../ui';

export function VersionPreview(props: { path: string }) {
  const preview = useAppStore((s) => s.versionPreview);
  const createdAt = useAppStore((s) => s.noteVersions?.find((v) => v.id === s.versionPreview?.versionId)?.createdAt ?? null);
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!preview || !host.current) return;
    const state = createEditorState({
      doc: preview.content,
      collab: false,
      path: props.path,
      getTitles: () => titleList(useAppStore.getState().titles),
      resolveAsset: assetResolver(props.path, useAppStore.getState().vault?.path ?? null),
      extraExtensions: [EditorState.readOnly.of(true), EditorView.editable.of(false)],
    });
    const view = new EditorView({ state, parent: host.current });
    return () => view.destroy();
  }, [preview?.versionId, preview?.content, props.path]);
  if (!preview) return null;
  return (
    <div className="version-preview" aria-label="Version preview">
      <div className="version-preview-pill" role="status">Viewing version from {createdAt ? versionAge(createdAt, Date.now()) : '—'} — read-only</div>
      <div className="version-preview-body" ref={host} />
    </div>
  );
}
