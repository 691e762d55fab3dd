// The open note's live session: mapped notes connect with the editor's own
// document and publish the session's awareness for presence and carets.
import type * as Y from 'yjs';
import { setNoteAwareness } from '../editor/noteAwareness';
import type { AwarenessLike } from '../editor/remoteCarets';
import type { SessionStatus } from './noteSession';

export interface LiveSession {
  readonly status: SessionStatus;
  readonly readOnly: boolean;
  readonly awareness: unknown;
  destroy(): void;
}

export interface OpenDocAnswer {
  awareness: AwarenessLike | null;
  sync: LiveSession | null;
  readOnly: boolean;
  status: SessionStatus;
  close(): void;
}

export const LOCAL_OPEN: OpenDocAnswer = { awareness: null, sync: null, readOnly: false, status: 'offline', close: () => {} };

export function openLiveNote(o: {
  path: string;
  doc: Y.Doc;
  docIdOf: (path: string) => string | null;
  connect: (docId: string, doc: Y.Doc, onStatus: (s: SessionStatus) => void) => LiveSession;
  onStatus?: (s: SessionStatus) => void;
  /** Who this device is, shown to the others on the note. */
  user?: { id: string; name: string; color: string } | null;
}): OpenDocAnswer {
  const docId = o.docIdOf(o.path);
  if (!docId) return LOCAL_OPEN;
  let closed = false;
  const session = o.connect(docId, o.doc, (s) => !closed && o.onStatus?.(s));
  const awareness = (session.awareness as AwarenessLike | null) ?? null;
  if (awareness) {
    if (o.user) awareness.setLocalStateField('user', o.user);
    setNoteAwareness(o.path, awareness);
  }
  return {
    awareness,
    sync: session,
    readOnly: session.readOnly,
    status: session.status,
    close() {
      if (closed) return;
      closed = true;
      if (awareness) setNoteAwareness(o.path, null);
      session.destroy();
    },
  };
}
