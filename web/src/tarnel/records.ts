// Records of the agent workspace and the checks a cached copy must pass.
import { isUuid } from './uuid';

export type Permission = 'owner' | 'edit' | 'view';
export interface TarnelProject {
  id: string;
  organizationId: string;
  ownerUserId: string;
  title: string;
  revision: number;
  permission: Permission;
  createdAt: string;
  updatedAt: string;
}
export interface ToolCall {
  id: string;
  type: 'function';
  function: { name: string; arguments: string };
}
export interface ChatMessage {
  id: string;
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: string;
  createdAt: string;
  tool_call_id?: string;
  tool_calls?: ToolCall[];
}
export interface TarnelChat {
  id: string;
  projectId: string | null;
  projectTitle?: string;
  ownerUserId: string;
  title: string;
  revision: number;
  permission: Permission;
  modelProfile?: string | null;
  modelId?: string | null;
  createdAt: string;
  updatedAt: string;
  messages?: ChatMessage[];
}
export interface TarnelGrant {
  id: string;
  resourceType: 'project' | 'chat';
  resourceId: string;
  principalUserId: string;
  permission: 'view' | 'edit';
}
export interface ProjectFileEntry {
  path: string;
  revision: number;
  sha256: string;
  [k: string]: unknown;
}
export interface Identity {
  organizationId: string;
  userId: string;
  serverUrl: string;
}

type Json = Record<string, unknown>;
export const isRecord = (v: unknown): v is Json => !!v && typeof v === 'object' && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === 'string';
const PERMS = new Set(['owner', 'edit', 'view']);
const ROLES = new Set(['system', 'user', 'assistant', 'tool']);
const CALL_ID = /^[A-Za-z0-9_-]{1,128}$/;
export const canEdit = (p: Permission | undefined) => p === 'owner' || p === 'edit';

export function normaliseServerUrl(raw: string): string {
  try {
    const u = new URL(raw);
    return (u.origin + u.pathname).replace(/\/+$/, '');
  } catch {
    return raw.trim().replace(/\/$/, '');
  }
}
export const normaliseIdentity = (i: Identity): Identity => ({
  organizationId: i.organizationId,
  userId: i.userId,
  serverUrl: normaliseServerUrl(i.serverUrl),
});
export const identityKey = (i: Identity) => JSON.stringify([i.organizationId, i.userId, normaliseServerUrl(i.serverUrl)]);
export function sameIdentity(a: unknown, b: Identity): boolean {
  if (!isRecord(a) || !isStr(a.organizationId) || !isStr(a.userId) || !isStr(a.serverUrl)) return false;
  return a.organizationId === b.organizationId && a.userId === b.userId
    && normaliseServerUrl(a.serverUrl) === normaliseServerUrl(b.serverUrl);
}

const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n) : s);
const optText = (v: unknown, n: number): string | null | undefined | false =>
  v === undefined ? undefined : v === null ? null : isStr(v) ? cut(v, n) : false;
const validTime = (v: unknown): v is string => isStr(v) && !Number.isNaN(Date.parse(v));

export function projectRecord(v: unknown): TarnelProject | null {
  if (!isRecord(v)) return null;
  const { id, organizationId, ownerUserId, title, revision, permission, createdAt, updatedAt } = v;
  if (![id, organizationId, ownerUserId, title, createdAt, updatedAt].every(isStr)) return null;
  if (!Number.isSafeInteger(revision) || !PERMS.has(permission as string)) return null;
  return {
    id: id as string, organizationId: organizationId as string, ownerUserId: ownerUserId as string,
    title: cut(title as string, 512), revision: revision as number, permission: permission as Permission,
    createdAt: createdAt as string, updatedAt: updatedAt as string,
  };
}

export function messageRecord(v: unknown): ChatMessage | null {
  if (!isRecord(v) || !isUuid(v.id) || !ROLES.has(v.role as string) || !isStr(v.content) || !validTime(v.createdAt)) return null;
  const m: ChatMessage = { id: v.id, role: v.role as ChatMessage['role'], content: v.content, createdAt: v.createdAt };
  if (v.tool_call_id !== undefined) {
    if (m.role !== 'tool' || !isStr(v.tool_call_id) || !CALL_ID.test(v.tool_call_id)) return null;
    m.tool_call_id = v.tool_call_id;
  }
  if (v.tool_calls !== undefined) {
    if (m.role !== 'assistant' || !Array.isArray(v.tool_calls)) return null;
    const calls: ToolCall[] = [];
    for (const c of v.tool_calls) {
      if (!isRecord(c) || !isStr(c.id) || !CALL_ID.test(c.id) || !isRecord(c.function)) return null;
      const { name, arguments: args } = c.function;
      if (!isStr(name) || !isStr(args)) return null;
      calls.push({ id: c.id, type: 'function', function: { name, arguments: args } });
    }
    m.tool_calls = calls;
  }
  return m;
}

/** A chat as cached: the list form, or with `full` its messages too. */
export function chatRecord(v: unknown, full = false): TarnelChat | null {
  if (!isRecord(v)) return null;
  const { id, projectId, ownerUserId, title, revision, permission, createdAt, updatedAt } = v;
  if (![id, ownerUserId, title, createdAt, updatedAt].every(isStr)) return null;
  if (projectId !== null && !isStr(projectId)) return null;
  if (!Number.isSafeInteger(revision) || !PERMS.has(permission as string)) return null;
  const projectTitle = optText(v.projectTitle, 256);
  const modelProfile = optText(v.modelProfile, 128);
  const modelId = optText(v.modelId, 512);
  if (projectTitle === false || projectTitle === null || modelProfile === false || modelId === false) return null;
  const c: TarnelChat = {
    id: id as string, projectId: projectId as string | null, ownerUserId: ownerUserId as string,
    title: cut(title as string, 512), revision: revision as number, permission: permission as Permission,
    createdAt: createdAt as string, updatedAt: updatedAt as string,
  };
  if (projectTitle !== undefined) c.projectTitle = projectTitle;
  if (modelProfile !== undefined) c.modelProfile = modelProfile;
  if (modelId !== undefined) c.modelId = modelId;
  if (full) {
    if (!Array.isArray(v.messages)) return null;
    const msgs: ChatMessage[] = [];
    for (const m of v.messages) {
      const r = messageRecord(m);
      if (!r) return null;
      msgs.push(r);
    }
    c.messages = msgs;
  }
  return c;
}

export const listForm = (c: TarnelChat): TarnelChat => {
  const { messages: _m, ...rest } = c;
  return rest;
};

function recordList<T>(v: unknown, max: number, one: (x: unknown) => T | null): T[] | null {
  if (!Array.isArray(v) || v.length > max) return null;
  const out: T[] = [];
  for (const x of v) {
    const r = one(x);
    if (!r) return null;
    out.push(r);
  }
  return out;
}

export interface StateDocument {
  version: 1;
  identity: Identity;
  projects: TarnelProject[];
  chats: TarnelChat[];
  activeProjectId: string | null;
  activeChatId: string | null;
  chatCacheIds: Record<string, string>;
  pendingDraft?: TarnelChat;
  pendingBaseMessageIds?: string[];
  recoveryCacheId?: string | null;
}
export type ChatDocument =
  | { version: 1; identity: Identity; chat: TarnelChat; pending: boolean; baselineMessageIds?: string[] }
  | { version: 1; identity: Identity; recovery: TarnelChat; pending: true }
  | { version: 1; identity: Identity; revoked: true };

const nullableText = (v: unknown) => v === null || isStr(v);

export function stateDocument(v: unknown, current: Identity): StateDocument | null {
  if (!isRecord(v) || v.version !== 1 || !sameIdentity(v.identity, current)) return null;
  const projects = recordList(v.projects, 20_000, projectRecord);
  const chats = recordList(v.chats, 50_000, (x) => chatRecord(x));
  if (!projects || !chats || !nullableText(v.activeProjectId) || !nullableText(v.activeChatId)) return null;
  if (!isRecord(v.chatCacheIds) || !Object.values(v.chatCacheIds).every(isUuid)) return null;
  const doc: StateDocument = {
    version: 1, identity: normaliseIdentity(current), projects, chats,
    activeProjectId: v.activeProjectId as string | null, activeChatId: v.activeChatId as string | null,
    chatCacheIds: { ...(v.chatCacheIds as Record<string, string>) },
  };
  if (v.pendingDraft !== undefined) {
    const d = chatRecord(v.pendingDraft, true);
    if (!d) return null;
    doc.pendingDraft = d;
  }
  if (v.pendingBaseMessageIds !== undefined) {
    const ids = v.pendingBaseMessageIds;
    if (!Array.isArray(ids) || ids.length > 100_000 || !ids.every(isUuid)) return null;
    doc.pendingBaseMessageIds = [...ids];
  }
  if (v.recoveryCacheId !== undefined) {
    if (v.recoveryCacheId !== null && !isUuid(v.recoveryCacheId)) return null;
    doc.recoveryCacheId = v.recoveryCacheId;
  }
  return doc;
}

/** A cached chat document, or null when it is absent, withdrawn, invalid or of another chat. */
export function chatDocument(v: unknown, current: Identity, chatId?: string): ChatDocument | null {
  if (!isRecord(v) || v.version !== 1 || !sameIdentity(v.identity, current)) return null;
  const identity = normaliseIdentity(current);
  if (v.revoked === true) return null;
  if (v.chat !== undefined) {
    const chat = chatRecord(v.chat, true);
    if (!chat || typeof v.pending !== 'boolean' || (chatId !== undefined && chat.id !== chatId)) return null;
    const doc: ChatDocument = { version: 1, identity, chat, pending: v.pending };
    if (v.baselineMessageIds !== undefined) {
      if (!Array.isArray(v.baselineMessageIds) || !v.baselineMessageIds.every(isUuid)) return null;
      doc.baselineMessageIds = [...v.baselineMessageIds];
    }
    return doc;
  }
  if (v.recovery !== undefined) {
    const recovery = chatRecord(v.recovery, true);
    if (!recovery || v.pending !== true || (chatId !== undefined && recovery.id !== chatId)) return null;
    return { version: 1, identity, recovery, pending: true };
  }
  return null;
}
