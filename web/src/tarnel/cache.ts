// The workspace's local cache: one state document and one document per chat,
// kept through the back end's private metadata area.
import { tarnelCacheRead, tarnelCacheWrite } from '../ipc';
import { T } from './texts';
import { uuid } from './uuid';
import {
  chatDocument, chatRecord, identityKey, listForm, normaliseIdentity, stateDocument,
  type ChatDocument, type Identity, type StateDocument, type TarnelChat, type TarnelProject,
} from './records';

export interface CacheStore {
  read(kind: string, id: string): Promise<unknown>;
  write(kind: 'chats' | 'state', id: string, value: unknown): Promise<unknown>;
}
export const backendCache: CacheStore = {
  read: (kind, id) => tarnelCacheRead(kind, id),
  write: (kind, id, value) => tarnelCacheWrite(kind, id, value),
};

export interface StateExtras {
  pendingDraft?: TarnelChat;
  pendingBaseMessageIds?: string[];
  recoveryCacheId?: string | null;
}
export interface StateSnapshot {
  projects: TarnelProject[];
  chats: TarnelChat[];
  activeProjectId: string | null;
  activeChatId: string | null;
}

const trimChat = (c: TarnelChat) => chatRecord(c, true) ?? c;

export class WorkspaceCache {
  chatCacheIds: Record<string, string> = {};
  lastState: StateDocument | null = null;

  /** `current` gives the signed-in identity at the moment of a write. */
  constructor(private store: CacheStore, private identity: Identity, private current: () => Identity | null) {}

  private stillCurrent() {
    const now = this.current();
    return !!now && identityKey(now) === identityKey(this.identity);
  }

  async readState(): Promise<StateDocument | null> {
    try {
      return stateDocument(await this.store.read('state', 'state'), this.identity);
    } catch {
      return null;
    }
  }

  async readChat(chatId: string): Promise<ChatDocument | null> {
    const docId = this.chatCacheIds[chatId];
    if (!docId) return null;
    return this.readDocument(docId, chatId);
  }

  async readDocument(docId: string, chatId?: string): Promise<ChatDocument | null> {
    try {
      return chatDocument(await this.store.read('chats', docId), this.identity, chatId);
    } catch {
      return null;
    }
  }

  /** Writes the state document; skipped when the signed-in identity changed. */
  async writeState(s: StateSnapshot, extras: StateExtras = {}, recovery?: TarnelChat | null): Promise<void> {
    if (!this.stillCurrent()) return;
    const doc: StateDocument = {
      version: 1, identity: normaliseIdentity(this.identity),
      projects: s.projects, chats: s.chats.map(listForm),
      activeProjectId: s.activeProjectId, activeChatId: s.activeChatId,
      chatCacheIds: { ...this.chatCacheIds },
    };
    const draft = extras.pendingDraft ?? recovery ?? undefined;
    if (draft) doc.pendingDraft = trimChat(draft);
    if (extras.pendingBaseMessageIds) doc.pendingBaseMessageIds = extras.pendingBaseMessageIds;
    if (extras.recoveryCacheId !== undefined) doc.recoveryCacheId = extras.recoveryCacheId;
    await this.store.write('state', 'state', doc);
    this.lastState = doc;
  }

  async cacheChat(chat: TarnelChat, pending: boolean, baselineMessageIds?: string[]): Promise<string> {
    if (!this.stillCurrent()) throw new Error(T.userChanged);
    const docId = this.chatCacheIds[chat.id] ?? uuid();
    this.chatCacheIds[chat.id] = docId;
    const doc: Record<string, unknown> = { version: 1, identity: normaliseIdentity(this.identity), chat: trimChat(chat), pending };
    if (baselineMessageIds) doc.baselineMessageIds = baselineMessageIds;
    await this.store.write('chats', docId, doc);
    return docId;
  }

  async cacheRecovery(draft: TarnelChat): Promise<string> {
    if (!this.stillCurrent()) throw new Error(T.userChanged);
    const docId = uuid();
    await this.store.write('chats', docId, { version: 1, identity: normaliseIdentity(this.identity), recovery: trimChat(draft), pending: true });
    return docId;
  }

  async withdrawDocument(docId: string): Promise<void> {
    try {
      await this.store.write('chats', docId, { version: 1, identity: normaliseIdentity(this.identity), revoked: true });
    } catch {
      /* withdrawing is best effort */
    }
  }

  async withdrawChat(chatId: string): Promise<void> {
    const docId = this.chatCacheIds[chatId];
    if (!docId) return;
    delete this.chatCacheIds[chatId];
    await this.withdrawDocument(docId);
  }
}
