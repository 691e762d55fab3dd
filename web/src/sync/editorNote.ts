// The note open in the editor, as sync sees it: from the moment it is
// prepared until its bridge is gone, the editor's bridge is the only writer
// of that document. The channel's updates for it wait (its live session
// brings them), and a background writer already at work finishes first.
import type * as Y from 'yjs';
import { openLiveNote, type ConfirmBridge, type ConfirmHooks, type LiveSession, type OpenDocAnswer } from './liveNote';
import type { SessionStatus } from './noteSession';

export interface EditorNoteDeps {
  /** The mapped document id of a path, while sync for this vault runs. */
  docIdOf(path: string): string | null;
  store: {
    setSuppressedDoc(docId: string | null): void;
    release(docId: string): Promise<void>;
    holdUntil(docId: string, p: Promise<unknown>): void;
  };
  connect(docId: string, doc: Y.Doc, onStatus: (s: SessionStatus) => void): LiveSession;
  hooks: ConfirmHooks;
  user?(): { id: string; name: string; color: string } | null;
  /** The note's bridge is gone: what waited for it may run. */
  closed?(docId: string): void;
}

export class EditorNote {
  private editing: { docId: string; path: string } | null = null;
  constructor(private readonly d: EditorNoteDeps) {}

  /** The document the editor holds or is opening. */
  get docId() {
    return this.editing?.docId ?? null;
  }
  willSync(path: string) {
    return this.d.docIdOf(path) != null;
  }
  async prepare(path: string) {
    const docId = this.d.docIdOf(path);
    if (!docId) return;
    this.editing = { docId, path };
    this.d.store.setSuppressedDoc(docId);
    await this.d.store.release(docId);
  }
  open(bridge: ConfirmBridge, path: string, onStatus?: (s: SessionStatus) => void): OpenDocAnswer {
    return openLiveNote({ path, doc: bridge.doc, bridge, docIdOf: (p) => this.d.docIdOf(p), connect: this.d.connect, onStatus, user: this.d.user?.(), hooks: this.d.hooks });
  }
  close(closing: Promise<unknown>) {
    const was = this.editing;
    if (!was) return;
    // cold updates of the note wait until its bridge has written and persisted
    this.d.store.holdUntil(was.docId, closing);
    void closing
      .catch(() => {})
      .then(() => {
        if (this.editing === was) {
          this.editing = null;
          this.d.store.setSuppressedDoc(null);
        }
        this.d.closed?.(was.docId);
      });
  }
}
