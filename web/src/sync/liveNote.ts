// The open note's live session: mapped notes connect with the editor's own
// document and publish the session's awareness for presence and carets. The
// editor's bridge is the only writer of an open synced note: it merges its
// file only after the server's state arrived, and fills an empty document
// from the file only once the server said it holds no text either.
import * as Y from 'yjs';
import { setNoteAwareness, type AwarenessLike } from './noteAwareness';
import type { SessionStatus } from './noteSession';

export interface LiveSession {
  readonly status: SessionStatus;
  readonly readOnly: boolean;
  readonly awareness: unknown;
  readonly isSynced?: boolean;
  whenSynced?(timeoutMs?: number): Promise<void>;
  whenFlushed?(timeoutMs?: number): Promise<boolean>;
  destroy(): void;
}

export interface OpenDocAnswer {
  awareness: AwarenessLike | null;
  sync: LiveSession | null;
  readOnly: boolean;
  status: SessionStatus;
  close(): void;
  /** Settles once the first sync arrived or the time is up (at once without a session). */
  whenSynced?(timeoutMs: number): Promise<void>;
}

const LOCAL_OPEN: OpenDocAnswer = { awareness: null, sync: null, readOnly: false, status: 'offline', close: () => {}, whenSynced: () => Promise.resolve() };

/** What the confirmation needs of the editor's bridge. */
export interface ConfirmBridge {
  readonly doc: Y.Doc;
  readonly awaitingPull?: boolean;
  readonly isDestroyed?: boolean;
  reconcileAfterPull?(): Promise<boolean>;
  abandonPull?(resumeEgest?: boolean): void;
  seedFromFileIfEmpty?(): Promise<boolean>;
}

/** What the coordinator does with an open note's confirmation. */
export interface ConfirmHooks {
  readFile(path: string): Promise<string>;
  /** A read-only note's differing file text, kept once as a copy. */
  keepReadOnlyCopy?(docId: string, path: string, text: string): Promise<void>;
  /** The server holds the note as this device has it. */
  confirmed?(docId: string, stateVector: Uint8Array, readOnly: boolean): void;
  docState?(docId: string, state: 'syncing' | 'synced'): void;
}

const CONFIRM_SYNC_MS = 5_000;
const CONFIRM_FLUSH_MS = 30_000;

const TERMINAL = new Set<SessionStatus>(['no-access', 'deleted', 'too-large']);

/** Resolves on the session's first sync; false when it ends first. */
async function firstSync(session: LiveSession, alive: () => boolean): Promise<boolean> {
  while (alive() && !session.isSynced && !TERMINAL.has(session.status)) {
    try {
      await session.whenSynced?.(CONFIRM_SYNC_MS);
    } catch {
      return false;
    }
    if (!session.whenSynced) return false;
  }
  return alive() && !!session.isSynced;
}

/**
 * After an open: the file is merged against the state from before the
 * server's answer (so text the server brought is not taken for an outside
 * edit), an empty document is filled from its file once the server has no
 * text for it, and the note counts as pushed once the server took it.
 */
export async function confirmOpen(o: { docId: string; path: string; bridge: ConfirmBridge; session: LiveSession; hooks: ConfirmHooks; alive: () => boolean }) {
  const { docId, path, bridge, session, hooks } = o;
  const alive = () => o.alive() && !bridge.isDestroyed;
  hooks.docState?.(docId, 'syncing');
  const fileText = await hooks.readFile(path).catch(() => null);
  try {
    await session.whenSynced?.(CONFIRM_SYNC_MS);
  } catch {
    return;
  }
  if (!alive()) return;
  const synced = !!session.isSynced;
  const docText = bridge.doc.getText('content').toString();
  if (synced && session.readOnly) {
    if (fileText && fileText.trim() && fileText !== docText) await hooks.keepReadOnlyCopy?.(docId, path, fileText).catch(() => {});
    if (!alive()) return;
    bridge.abandonPull?.();
  } else await bridge.reconcileAfterPull?.();
  if (!alive()) return;
  if (bridge.doc.getText('content').length === 0 && !session.readOnly) {
    // Filled before the server answered, the file's text would meet the
    // server's copy of it as a second insertion: the note twice.
    if (!(await firstSync(session, alive))) return;
    if (bridge.doc.getText('content').length === 0) await bridge.seedFromFileIfEmpty?.();
  }
  if (!(await firstSync(session, alive))) return;
  const flushed = session.readOnly || (await session.whenFlushed?.(CONFIRM_FLUSH_MS)) === true;
  if (!flushed || !alive()) return;
  hooks.confirmed?.(docId, Y.encodeStateVector(bridge.doc), session.readOnly);
  hooks.docState?.(docId, 'synced');
}

/** A note that does not sync: a bridge still waiting for the server's state merges its file now. */
export function openUnsynced(bridge?: ConfirmBridge): OpenDocAnswer {
  if (bridge?.awaitingPull) void bridge.reconcileAfterPull?.();
  return LOCAL_OPEN;
}

export function openLiveNote(o: {
  path: string;
  doc: Y.Doc;
  docIdOf: (path: string) => string | null;
  connect: (docId: string, doc: Y.Doc, onStatus: (s: SessionStatus) => void) => LiveSession;
  onStatus?: (s: SessionStatus) => void;
  /** Who this device is, shown to the others on the note. */
  user?: { id: string; name: string; color: string } | null;
  /** The editor's bridge and what to do once the server has the note; without it nothing is confirmed. */
  bridge?: ConfirmBridge;
  hooks?: ConfirmHooks;
}): OpenDocAnswer {
  const docId = o.docIdOf(o.path);
  if (!docId) return openUnsynced(o.bridge);
  let closed = false;
  const session = o.connect(docId, o.doc, (s) => !closed && o.onStatus?.(s));
  const awareness = (session.awareness as AwarenessLike | null) ?? null;
  if (awareness) {
    if (o.user) awareness.setLocalStateField('user', o.user);
    setNoteAwareness(o.path, awareness);
  }
  if (o.bridge && o.hooks) {
    void confirmOpen({ docId, path: o.path, bridge: o.bridge, session, hooks: o.hooks, alive: () => !closed }).catch((e) =>
      console.warn('[sync] confirming the open note failed', e),
    );
  }
  return {
    awareness,
    sync: session,
    readOnly: session.readOnly,
    status: session.status,
    whenSynced: async (ms) => {
      try {
        await session.whenSynced?.(ms);
      } catch {
        /* a terminal state: nothing more will come */
      }
    },
    close() {
      if (closed) return;
      closed = true;
      if (awareness) setNoteAwareness(o.path, null);
      session.destroy();
    },
  };
}
