// Workspace state of the agent workspace: projects, chats, the open chat and
// the protection of drafts the server has not accepted yet.
import { ApiError } from '../server';
import { T } from './texts';
import { uuid, isUuid } from './uuid';
import { WorkspaceCache, type CacheStore, type StateExtras } from './cache';
import { displayError, isAccessLost, serverAnswered, type TarnelRestClient } from './rest';
import {
  canEdit, chatRecord, identityKey, listForm, projectRecord,
  type ChatMessage, type Identity, type StateDocument, type TarnelChat, type TarnelProject,
} from './records';

export interface WorkspaceState {
  identityKey: string | null;
  projects: TarnelProject[];
  chats: TarnelChat[];
  activeProjectId: string | null;
  activeChatId: string | null;
  activeChat: TarnelChat | null;
  loaded: boolean;
  loading: boolean;
  connected: boolean;
  error: string | null;
  recovery: TarnelChat | null;
}
const EMPTY: WorkspaceState = {
  identityKey: null, projects: [], chats: [], activeProjectId: null, activeChatId: null, activeChat: null,
  loaded: false, loading: false, connected: true, error: null, recovery: null,
};

const now = () => new Date().toISOString();
const validTime = (v: string) => !Number.isNaN(Date.parse(v));

/** Inserts one abort answer after every tool call that is never answered later. */
export function repairToolCalls(messages: ChatMessage[], makeId = uuid, time = now): ChatMessage[] {
  const out: ChatMessage[] = [];
  messages.forEach((m, i) => {
    out.push(m);
    for (const call of m.role === 'assistant' ? m.tool_calls ?? [] : []) {
      const answered = messages.slice(i + 1).some((later) => later.role === 'tool' && later.tool_call_id === call.id);
      if (!answered) out.push({ id: makeId(), role: 'tool', tool_call_id: call.id, content: T.toolAborted, createdAt: time() });
    }
  });
  return out;
}

export class TarnelWorkspace {
  state: WorkspaceState = { ...EMPTY };
  private listeners = new Set<() => void>();
  private identity: Identity | null = null;
  private cache: WorkspaceCache | null = null;
  private full = new Map<string, TarnelChat>();
  private saving = new Set<string>();
  private baseline = new Map<string, string[]>();
  private loadNo = 0;
  private selectNo = 0;
  private running: { key: string; no: number; p: Promise<void> } | null = null;
  private recovering = false;

  constructor(private rest: TarnelRestClient, private store: CacheStore) {}

  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  getState = () => this.state;
  private set(patch: Partial<WorkspaceState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** A change of identity resets everything and starts a fresh load. */
  setIdentity(identity: Identity | null): Promise<void> {
    if (identity && this.identity && identityKey(identity) === identityKey(this.identity)) return this.refresh();
    this.identity = identity;
    this.loadNo++;
    this.selectNo++;
    this.full.clear();
    this.saving.clear();
    this.baseline.clear();
    this.running = null;
    this.cache = identity ? new WorkspaceCache(this.store, identity, () => this.identity) : null;
    this.state = { ...EMPTY, identityKey: identity ? identityKey(identity) : null };
    for (const l of [...this.listeners]) l();
    return identity ? this.refresh() : Promise.resolve();
  }

  private need(text: string): { identity: Identity; cache: WorkspaceCache; key: string } {
    if (!this.identity || !this.cache) throw new ApiError(401, text);
    return { identity: this.identity, cache: this.cache, key: identityKey(this.identity) };
  }
  private current = (key: string) => !!this.identity && identityKey(this.identity) === key;

  private snapshot(over: Partial<WorkspaceState> = {}) {
    const s = { ...this.state, ...over };
    return { projects: s.projects, chats: s.chats, activeProjectId: s.activeProjectId, activeChatId: s.activeChatId };
  }
  private async writeState(extras: StateExtras = {}, over: Partial<WorkspaceState> = {}) {
    try {
      await this.cache?.writeState(this.snapshot(over), extras, extras.pendingDraft ? null : this.state.recovery);
    } catch {
      /* best effort after a server action */
    }
  }
  private fail(err: unknown): never {
    this.set({ error: displayError(err), connected: serverAnswered(err) });
    throw err;
  }

  // ---- loading

  refresh(): Promise<void> {
    if (!this.identity) return Promise.resolve();
    const key = identityKey(this.identity);
    if (this.running && this.running.key === key && this.running.no === this.loadNo) return this.running.p;
    const no = ++this.loadNo;
    const p = this.load(key, no).finally(() => {
      if (this.running?.p === p) this.running = null;
    });
    this.running = { key, no, p };
    return p;
  }

  private async load(key: string, no: number) {
    const { identity, cache } = this.need(T.signInFirst);
    const live = () => this.current(key) && this.loadNo === no;
    const selectAt = this.selectNo;
    this.set({ loading: true });
    const [cached, lists] = await Promise.all([
      cache.readState(),
      Promise.all([this.rest.projects(identity.organizationId), this.rest.chats(identity.organizationId)]).then(
        (v) => ({ ok: true as const, v }), (err: unknown) => ({ ok: false as const, err })),
    ]);
    if (!live()) return;
    cache.chatCacheIds = cached ? { ...cached.chatCacheIds } : {};
    cache.lastState = cached;
    const cachedRecovery = async () => {
      if (cached?.pendingDraft) return cached.pendingDraft;
      if (cached?.recoveryCacheId) {
        const d = await cache.readDocument(cached.recoveryCacheId);
        if (d && 'recovery' in d) return d.recovery;
      }
      return null;
    };
    if (!lists.ok) {
      if (isAccessLost(lists.err)) return this.revokeWorkspace(cached);
      let active: TarnelChat | null = null;
      let pendingActive: TarnelChat | null = null;
      if (cached?.activeChatId) {
        const d = await cache.readChat(cached.activeChatId);
        if (d && 'chat' in d) {
          active = d.chat;
          if (d.pending) pendingActive = d.chat;
        }
      }
      if (!live()) return;
      this.set({
        projects: cached?.projects ?? [], chats: cached?.chats ?? [],
        activeProjectId: cached?.activeProjectId ?? null, activeChatId: cached?.activeChatId ?? null,
        activeChat: active, recovery: (await cachedRecovery()) ?? pendingActive,
        loading: false, loaded: true, connected: false, error: displayError(lists.err),
      });
      return;
    }
    const projects = lists.v[0].map(projectRecord).filter((p): p is TarnelProject => !!p);
    let chats = lists.v[1].map((c) => chatRecord(c)).filter((c): c is TarnelChat => !!c);
    const listed = new Set(chats.map((c) => c.id));
    const draftChatId = cached?.pendingDraft?.id ?? null;
    let revoked: TarnelChat | null = null;
    let revokedAny = false;
    const known = new Set([...this.full.keys(), ...Object.keys(cache.chatCacheIds)]);
    if (cached?.activeChatId) known.add(cached.activeChatId);
    if (draftChatId) known.add(draftChatId);
    for (const id of known) {
      if (listed.has(id)) continue;
      if (id === this.state.activeChatId || id === cached?.activeChatId || id === draftChatId) {
        const draft = id === draftChatId ? cached!.pendingDraft! : null;
        const r = await this.revocationDraft(id, draft, cached);
        if (r) revoked = r;
        revokedAny = true;
      } else {
        this.full.delete(id);
        await cache.withdrawChat(id);
      }
    }
    if (!live()) return;
    const shown = this.state.activeChat;
    const listedShown = shown && chats.find((c) => c.id === shown.id);
    const keep = !!(listedShown && this.full.has(shown!.id) && listedShown.projectId === shown!.projectId
      && listedShown.permission === shown!.permission
      && (listedShown.revision === shown!.revision || this.state.recovery?.id === shown!.id));
    const pick = <X extends { id: string }>(list: X[], ...ids: (string | null | undefined)[]) =>
      ids.map((id) => list.find((x) => x.id === id)).find(Boolean) ?? list[0] ?? null;
    let activeChat = keep ? shown : null;
    const chatPick = keep ? listedShown! : pick(chats, this.state.activeChatId, cached?.activeChatId);
    const projectPick = pick(projects, this.state.activeProjectId, cached?.activeProjectId, chatPick?.projectId);
    let offline = false;
    let offlineError: string | null = null;
    let pendingCopy: TarnelChat | null = null;
    if (!keep && chatPick) {
      try {
        const full = chatRecord(await this.rest.chat(chatPick.id), true);
        if (!full) throw new ApiError(200, T.badAnswer);
        if (!live()) return;
        this.full.set(full.id, full);
        this.baseline.set(full.id, (full.messages ?? []).map((m) => m.id));
        activeChat = full;
        chats = chats.map((c) => (c.id === full.id ? listForm(full) : c));
        await cache.cacheChat(full, false).catch(() => {});
      } catch (err) {
        if (!live()) return;
        if (isAccessLost(err)) {
          const r = await this.revocationDraft(chatPick.id, null, cached);
          if (r) revoked = r;
          revokedAny = true;
          chats = chats.filter((c) => c.id !== chatPick.id);
        } else {
          const d = await cache.readChat(chatPick.id);
          if (d && 'chat' in d) {
            activeChat = d.chat;
            if (d.pending) pendingCopy = d.chat;
          }
          offline = true;
          offlineError = displayError(err);
        }
      }
    }
    if (!live()) return;
    const revokedIds = new Set([...known].filter((id) => !listed.has(id)));
    if (revokedAny && activeChat && revokedIds.has(activeChat.id)) activeChat = null;
    if (this.selectNo !== selectAt) {
      this.set({ projects, chats, loading: false, loaded: true });
      return;
    }
    const recovery = revoked ?? (await cachedRecovery()) ?? pendingCopy ?? (revokedAny ? this.state.recovery : null);
    const activeChatId = activeChat?.id ?? null;
    this.set({
      projects, chats, activeProjectId: projectPick?.id ?? activeChat?.projectId ?? null, activeChatId, activeChat,
      loaded: true, loading: false, connected: !offline,
      error: revokedAny ? T.chatRevoked : offlineError, recovery,
    });
    const extras: StateExtras = {};
    if (recovery) {
      extras.pendingDraft = recovery;
      const base = cached?.pendingDraft?.id === recovery.id ? cached.pendingBaseMessageIds : this.baseline.get(recovery.id);
      if (base) extras.pendingBaseMessageIds = base;
    }
    if (this.recoveryCacheId) extras.recoveryCacheId = this.recoveryCacheId;
    await this.writeState(extras);
  }

  private recoveryCacheId: string | null = null;

  /** Withdraws a chat that became unreachable and keeps only the user's unsent messages. */
  private async revocationDraft(chatId: string, draft: TarnelChat | null, cached: StateDocument | null): Promise<TarnelChat | null> {
    const cache = this.cache!;
    const identity = this.identity!;
    const docDraft = draft ?? (this.state.recovery?.id === chatId ? this.state.recovery : null)
      ?? (this.state.activeChat?.id === chatId ? this.state.activeChat : null);
    let source = docDraft;
    if (!source) {
      const d = await cache.readChat(chatId);
      if (d && 'chat' in d) source = d.chat;
    }
    await cache.withdrawChat(chatId);
    this.full.delete(chatId);
    const base = new Set(
      cached?.pendingDraft?.id === chatId && cached.pendingBaseMessageIds ? cached.pendingBaseMessageIds : this.baseline.get(chatId) ?? [],
    );
    this.baseline.delete(chatId);
    const mine = (source?.messages ?? []).filter((m) => m.role === 'user' && !base.has(m.id));
    if (!mine.length) return this.state.recovery && this.state.recovery.id !== chatId ? this.state.recovery : null;
    const t = now();
    const recovery: TarnelChat = {
      id: uuid(), projectId: null, ownerUserId: identity.userId, title: T.recoveryTitle, revision: 0, permission: 'owner',
      createdAt: t, updatedAt: t,
      messages: mine.map((m) => ({
        id: isUuid(m.id) ? m.id : uuid(), role: 'user', content: m.content, createdAt: validTime(m.createdAt) ? m.createdAt : t,
      })),
    };
    try {
      this.recoveryCacheId = await cache.cacheRecovery(recovery);
    } catch {
      /* the state document still carries the draft */
    }
    return recovery;
  }

  private async revokeChat(chatId: string) {
    const r = await this.revocationDraft(chatId, null, this.cache?.lastState ?? null);
    const chats = this.state.chats.filter((c) => c.id !== chatId);
    const active = this.state.activeChatId === chatId;
    this.set({
      chats, activeChatId: active ? null : this.state.activeChatId, activeChat: active ? null : this.state.activeChat,
      recovery: r, error: T.chatRevoked, connected: true,
    });
    await this.writeState({ ...(r ? { pendingDraft: r } : {}), recoveryCacheId: this.recoveryCacheId });
  }

  private async revokeWorkspace(cached: StateDocument | null) {
    const cache = this.cache!;
    const ids = new Set([...Object.values(cached?.chatCacheIds ?? {}), ...Object.values(cache.chatCacheIds)]);
    if (cached?.recoveryCacheId) ids.add(cached.recoveryCacheId);
    if (this.recoveryCacheId) ids.add(this.recoveryCacheId);
    for (const id of ids) await cache.withdrawDocument(id);
    cache.chatCacheIds = {};
    this.full.clear();
    this.recoveryCacheId = null;
    this.state = { ...EMPTY, identityKey: this.state.identityKey };
    this.set({ loaded: true, connected: true, error: T.workspaceRevoked });
    await this.writeState({}, {});
  }

  // ---- selection

  selectProject(id: string | null) {
    const keep = this.state.activeChat && this.state.activeChat.projectId === id;
    this.selectNo++;
    this.set({ activeProjectId: id, ...(keep ? {} : { activeChatId: null, activeChat: null }) });
    void this.writeState();
  }

  async selectChat(id: string | null): Promise<void> {
    const { cache, key } = this.need(T.signInFirst);
    const no = ++this.selectNo;
    if (id === null) return this.set({ activeChatId: null, activeChat: null });
    const listed = this.state.chats.find((c) => c.id === id);
    this.set({ activeChatId: id, error: listed?.permission === 'view' ? T.chatReadOnly : null });
    try {
      const full = chatRecord(await this.rest.chat(id), true);
      if (!full) throw new ApiError(200, T.badAnswer);
      if (no !== this.selectNo || !this.current(key)) return;
      this.full.set(id, full);
      this.baseline.set(id, (full.messages ?? []).map((m) => m.id));
      this.set({
        activeChat: full, activeProjectId: full.projectId ?? this.state.activeProjectId, connected: true,
        chats: this.state.chats.map((c) => (c.id === id ? listForm(full) : c)),
        error: canEdit(full.permission) ? null : T.chatReadOnly,
      });
      await cache.cacheChat(full, false).catch(() => {});
      await this.writeState();
    } catch (err) {
      if (no !== this.selectNo || !this.current(key)) return;
      if (isAccessLost(err)) return this.revokeChat(id);
      const d = await cache.readChat(id);
      const copy = d && 'chat' in d ? d.chat : null;
      this.set({
        activeChat: copy, connected: false, error: displayError(err),
        ...(d && 'chat' in d && d.pending ? { recovery: d.chat } : {}),
      });
    }
  }
  setActiveChatId = (id: string | null) => this.selectChat(id);
  setError = (text: string | null) => this.set({ error: text });

  // ---- projects

  async createProject(title: string): Promise<TarnelProject> {
    const { identity, key } = this.need(T.signInCreateProject);
    const t = title.trim();
    if (!t) throw new ApiError(400, T.emptyProjectName);
    try {
      const p = projectRecord(await this.rest.createProject(identity.organizationId, t));
      if (!p) throw new ApiError(200, T.badAnswer);
      if (!this.current(key)) return p;
      this.selectNo++;
      this.set({ projects: [...this.state.projects, p], activeProjectId: p.id, activeChatId: null, activeChat: null, error: null, connected: true });
      await this.writeState();
      return p;
    } catch (err) {
      return this.fail(err);
    }
  }

  private editableProject(id: string): TarnelProject {
    const p = this.state.projects.find((x) => x.id === id);
    if (!p) throw new ApiError(404, T.projectGone);
    if (p.permission === 'view') throw new ApiError(403, T.projectReadOnly);
    return p;
  }

  async renameProject(id: string, title: string) {
    const { key } = this.need(T.signInRenameProject);
    const p = this.editableProject(id);
    try {
      const next = projectRecord(await this.rest.renameProject(p, title.trim()));
      if (!next || !this.current(key)) return;
      this.set({ projects: this.state.projects.map((x) => (x.id === id ? next : x)), error: null });
      await this.writeState();
    } catch (err) {
      this.fail(err);
    }
  }

  async archiveProject(id: string) {
    const { cache, key } = this.need(T.signInArchiveProject);
    const p = this.editableProject(id);
    try {
      await this.rest.archiveProject(p);
    } catch (err) {
      this.fail(err);
    }
    if (!this.current(key)) return;
    const gone = this.state.chats.filter((c) => c.projectId === id).map((c) => c.id);
    for (const c of gone) {
      this.full.delete(c);
      await cache.withdrawChat(c);
    }
    const active = this.state.activeChatId && gone.includes(this.state.activeChatId);
    this.set({
      projects: this.state.projects.filter((x) => x.id !== id), chats: this.state.chats.filter((c) => c.projectId !== id),
      activeProjectId: this.state.activeProjectId === id ? null : this.state.activeProjectId,
      ...(active ? { activeChatId: null, activeChat: null } : {}),
    });
    await this.writeState();
  }

  // ---- chats

  async createChat(projectId?: string | null, title?: string): Promise<TarnelChat> {
    const { identity, cache, key } = this.need(T.signInCreateChat);
    try {
      let pid = projectId ?? null;
      if (!pid) {
        const own = this.state.projects.find((p) => p.title === T.general && p.ownerUserId === identity.userId && p.permission === 'owner');
        pid = own ? own.id : (await this.createProject(T.general)).id;
      }
      const chat = chatRecord(await this.rest.createChat(pid, title?.trim() || T.newTask, []), true);
      if (!chat) throw new ApiError(200, T.badAnswer);
      if (!this.current(key)) return chat;
      this.full.set(chat.id, chat);
      this.baseline.set(chat.id, (chat.messages ?? []).map((m) => m.id));
      this.selectNo++;
      this.set({
        chats: [listForm(chat), ...this.state.chats], activeChatId: chat.id, activeChat: chat,
        activeProjectId: chat.projectId ?? pid, error: null, connected: true,
      });
      await cache.cacheChat(chat, false).catch(() => {});
      await this.writeState();
      return chat;
    } catch (err) {
      return this.fail(err);
    }
  }

  private async loadedEditable(id: string): Promise<TarnelChat> {
    let c = this.full.get(id);
    if (!c) {
      c = chatRecord(await this.rest.chat(id), true) ?? undefined;
      if (!c) throw new ApiError(200, T.badAnswer);
      this.full.set(id, c);
    }
    if (!canEdit(c.permission)) throw new ApiError(403, T.chatReadOnly);
    return c;
  }

  async renameChat(id: string, title: string) {
    const { key } = this.need(T.signInRenameChat);
    try {
      const c = await this.loadedEditable(id);
      const next = chatRecord(await this.rest.updateChat(c, { title: title.trim() || c.title }), true) ?? c;
      if (!this.current(key)) return;
      const merged = { ...next, messages: next.messages ?? c.messages };
      this.full.set(id, merged);
      this.set({
        chats: this.state.chats.map((x) => (x.id === id ? listForm(merged) : x)),
        ...(this.state.activeChatId === id ? { activeChat: merged } : {}), error: null,
      });
      await this.writeState();
    } catch (err) {
      if (isAccessLost(err) && !(err instanceof ApiError && err.message === T.chatReadOnly)) await this.revokeChat(id);
      else this.set({ error: displayError(err), connected: serverAnswered(err) });
      throw err;
    }
  }

  async archiveChat(id: string) {
    const { cache, key } = this.need(T.signInArchiveChat);
    try {
      const c = await this.loadedEditable(id);
      await this.rest.archiveChat(c);
    } catch (err) {
      if (isAccessLost(err) && !(err instanceof ApiError && err.message === T.chatReadOnly)) await this.revokeChat(id);
      else this.set({ error: displayError(err), connected: serverAnswered(err) });
      throw err;
    }
    if (!this.current(key)) return;
    this.full.delete(id);
    await cache.withdrawChat(id);
    const active = this.state.activeChatId === id;
    this.set({ chats: this.state.chats.filter((c) => c.id !== id), ...(active ? { activeChatId: null, activeChat: null } : {}) });
    await this.writeState();
  }

  // ---- the draft protocol

  async saveMessages(chatId: string, messages: ChatMessage[], model: { modelProfile?: string | null; modelId?: string | null } = {}) {
    const { cache, key } = this.need(T.signInSave);
    if (this.saving.has(chatId)) throw new Error(T.saveRunning);
    const loaded = this.full.get(chatId);
    if (!loaded) throw new Error(T.loadBeforeSave);
    if (!this.current(key)) throw new Error(T.userChanged);
    if (!canEdit(loaded.permission)) throw new ApiError(403, T.chatReadOnly);
    this.saving.add(chatId);
    try {
      const draft: TarnelChat = { ...loaded, messages, ...model };
      const baseIds = (loaded.messages ?? []).map((m) => m.id);
      try {
        await cache.writeState(this.snapshot(), { pendingDraft: draft, pendingBaseMessageIds: baseIds });
        await cache.cacheChat(draft, true, baseIds);
      } catch (err) {
        const text = T.draftNotCached + displayError(err);
        this.set({ error: text });
        throw new Error(text);
      }
      this.baseline.set(chatId, baseIds);
      this.set({ activeChat: this.state.activeChatId === chatId ? draft : this.state.activeChat, recovery: draft });
      let saved: TarnelChat;
      try {
        const fields: Record<string, unknown> = { messages };
        if ('modelProfile' in model) fields.modelProfile = model.modelProfile;
        if ('modelId' in model) fields.modelId = model.modelId;
        const answer = chatRecord(await this.rest.updateChat(loaded, fields), true);
        if (!answer) throw new ApiError(200, T.badAnswer);
        saved = answer;
      } catch (err) {
        if (!this.current(key)) throw err;
        await this.saveFailed(chatId, draft, err);
        throw err;
      }
      if (!this.current(key)) return saved;
      this.full.set(chatId, saved);
      this.baseline.set(chatId, (saved.messages ?? []).map((m) => m.id));
      this.set({
        chats: this.state.chats.map((c) => (c.id === chatId ? listForm(saved) : c)),
        ...(this.state.activeChatId === chatId ? { activeChat: saved } : {}), recovery: null, error: null, connected: true,
      });
      await cache.cacheChat(saved, false).catch(() => {});
      try {
        await cache.writeState(this.snapshot());
      } catch {
        /* best effort */
      }
      return saved;
    } finally {
      this.saving.delete(chatId);
    }
  }

  private async saveFailed(chatId: string, draft: TarnelChat, err: unknown) {
    if (err instanceof ApiError && err.status === 403) {
      const status = await this.rest.chatStatus(chatId).then((s) => chatRecord(s), () => null);
      if (status && status.id === chatId && status.permission === 'view') {
        const ro: TarnelChat = { ...draft, permission: 'view', projectId: status.projectId, ownerUserId: status.ownerUserId };
        this.full.set(chatId, { ...this.full.get(chatId)!, permission: 'view', projectId: status.projectId, ownerUserId: status.ownerUserId });
        this.set({
          chats: this.state.chats.map((c) => (c.id === chatId ? { ...c, permission: 'view' } : c)),
          ...(this.state.activeChatId === chatId ? { activeChat: ro } : {}),
          recovery: ro, error: T.nowReadOnly, connected: true,
        });
        await this.cache?.cacheChat(ro, true, this.baseline.get(chatId)).catch(() => {});
        await this.writeState({ pendingDraft: ro, pendingBaseMessageIds: this.baseline.get(chatId) });
        throw new ApiError(403, T.nowReadOnly);
      }
    }
    if (isAccessLost(err)) return this.revokeChat(chatId);
    this.set({ recovery: draft, error: displayError(err), connected: serverAnswered(err) });
  }

  /** Checks that the open chat may still be edited; used before and during runs. */
  async assertEditable(chatId: string): Promise<TarnelChat> {
    const { cache, key } = this.need(T.signInFirst);
    if (this.saving.has(chatId)) throw new Error(T.draftStillSaving);
    const loaded = this.full.get(chatId);
    if (!loaded) throw new Error(T.loadBeforeRun);
    let status: TarnelChat | null;
    try {
      status = chatRecord(await this.rest.chatStatus(chatId));
    } catch (err) {
      if (isAccessLost(err) && this.current(key)) await this.revokeChat(chatId);
      throw err;
    }
    if (!status || status.id !== chatId) throw new ApiError(502, T.badChatStatus);
    if (status.projectId !== loaded.projectId) throw new ApiError(409, T.projectShareChanged);
    const next: TarnelChat = { ...loaded, permission: status.permission, ownerUserId: status.ownerUserId };
    if (!canEdit(status.permission)) {
      this.full.set(chatId, next);
      this.set({
        ...(this.state.activeChatId === chatId ? { activeChat: next } : {}), error: T.chatReadOnly,
        chats: this.state.chats.map((c) => (c.id === chatId ? { ...c, permission: status!.permission } : c)),
      });
      await cache.cacheChat(next, false).catch(() => {});
    }
    if (status.revision !== loaded.revision) throw new ApiError(409, T.chatChanged);
    if (!canEdit(status.permission)) throw new ApiError(403, T.chatReadOnly);
    this.full.set(chatId, next);
    this.set({ ...(this.state.activeChatId === chatId ? { activeChat: next } : {}), error: null, connected: true });
    return next;
  }

  // ---- recovery

  async recover(): Promise<TarnelChat> {
    const { identity, cache, key } = this.need(T.signInRecover);
    if (this.recovering) throw new Error(T.recoverRunning);
    const draft = this.state.recovery;
    if (!draft || !draft.messages?.length) throw new Error(T.noDraft);
    this.recovering = true;
    try {
      const messages = repairToolCalls(draft.messages);
      const project = projectRecord(await this.rest.createProject(identity.organizationId, T.recoveryProject));
      if (!project) throw new ApiError(200, T.badAnswer);
      const chat = chatRecord(await this.rest.createChat(project.id, T.recoveredChat, messages), true);
      if (!chat) throw new ApiError(200, T.badAnswer);
      if (!this.current(key)) return chat;
      this.full.set(chat.id, chat);
      this.selectNo++;
      if (this.recoveryCacheId) await cache.withdrawDocument(this.recoveryCacheId);
      this.recoveryCacheId = null;
      this.set({
        projects: [...this.state.projects, project], chats: [listForm(chat), ...this.state.chats],
        activeProjectId: project.id, activeChatId: chat.id, activeChat: chat, recovery: null, error: null, connected: true,
      });
      await cache.cacheChat(chat, false).catch(() => {});
      await this.writeState({ recoveryCacheId: null });
      return chat;
    } catch (err) {
      return this.fail(err);
    } finally {
      this.recovering = false;
    }
  }
}
