// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ApiError } from '../server/errors';
import { TarnelWorkspace, repairToolCalls } from './workspace';
import type { TarnelRestClient } from './rest';
import type { CacheStore } from './cache';
import type { ChatMessage, TarnelChat, TarnelProject } from './records';
import { uuid } from './uuid';
import { T } from './texts';

const me = { organizationId: 'o1', userId: 'u1', serverUrl: 'http://127.0.0.1:9' };
const t0 = '2026-01-01T00:00:00.000Z';
const msg = (role: ChatMessage['role'], content: string, extra: Partial<ChatMessage> = {}): ChatMessage =>
  ({ id: uuid(), role, content, createdAt: t0, ...extra });

/** The server's side, in memory; `offline` makes every call fail like a lost network. */
function fakeServer() {
  const srv = {
    offline: false,
    projects: [] as TarnelProject[],
    chats: [] as TarnelChat[],
    hidden: new Set<string>(),
    forbidSave: null as null | 'view',
    n: 0,
  };
  const gate = () => {
    if (srv.offline) throw new TypeError('Failed to fetch');
  };
  const visible = () => srv.chats.filter((c) => !srv.hidden.has(c.id));
  const find = (id: string) => {
    const c = visible().find((x) => x.id === id);
    if (!c) throw new ApiError(404, T.noAccess);
    return c;
  };
  const list = ({ messages: _m, ...c }: TarnelChat) => c;
  const rest = {
    projects: async () => (gate(), srv.projects),
    chats: async () => (gate(), visible().map(list)),
    chat: async (id: string) => (gate(), structuredClone(find(id))),
    chatStatus: async (id: string) => (gate(), list(find(id))),
    createProject: async (_o: string, title: string) => {
      gate();
      const p: TarnelProject = { id: `p${++srv.n}`, organizationId: 'o1', ownerUserId: 'u1', title, revision: 1, permission: 'owner', createdAt: t0, updatedAt: t0 };
      srv.projects.push(p);
      return p;
    },
    createChat: async (projectId: string, title: string, messages: ChatMessage[]) => {
      gate();
      const c: TarnelChat = { id: `c${++srv.n}`, projectId, ownerUserId: 'u1', title, revision: 1, permission: 'owner', createdAt: t0, updatedAt: t0, messages };
      srv.chats.push(c);
      return structuredClone(c);
    },
    updateChat: async (c: TarnelChat, fields: Record<string, unknown>) => {
      gate();
      const cur = find(c.id);
      if (srv.forbidSave) {
        cur.permission = srv.forbidSave;
        throw new ApiError(403, T.noAccess);
      }
      if (c.revision !== cur.revision) throw new ApiError(409, T.conflict);
      Object.assign(cur, { messages: fields.messages, revision: cur.revision + 1 });
      return structuredClone(cur);
    },
  };
  const docs = new Map<string, unknown>();
  const store: CacheStore = {
    read: async (kind, id) => structuredClone(docs.get(`${kind}/${id}`) ?? null),
    write: async (kind, id, value) => void docs.set(`${kind}/${id}`, structuredClone(value)),
  };
  const workspace = () => new TarnelWorkspace(rest as unknown as TarnelRestClient, store);
  return { srv, docs, workspace };
}

async function withChat() {
  const f = fakeServer();
  const w = f.workspace();
  await w.setIdentity(me);
  const chat = await w.createChat(null, 'Aufgabe');
  await w.saveMessages(chat.id, [msg('user', 'erste'), msg('assistant', 'antwort')]);
  return { ...f, w, chatId: chat.id };
}

describe('TarnelWorkspace', () => {
  it('creates a new own "Allgemein" when the one listed belongs to someone else', async () => {
    const f = fakeServer();
    f.srv.projects.push({ id: 'px', organizationId: 'o1', ownerUserId: 'u2', title: T.general, revision: 1, permission: 'edit', createdAt: t0, updatedAt: t0 });
    const w = f.workspace();
    await w.setIdentity(me);
    const chat = await w.createChat();
    expect(chat.projectId).not.toBe('px');
    expect(f.srv.projects.filter((p) => p.title === T.general).map((p) => p.ownerUserId)).toEqual(['u2', 'u1']);
    expect(chat.title).toBe(T.newTask);
    await expect(w.createProject('   ')).rejects.toThrow(T.emptyProjectName);
  });

  it('keeps a draft saved offline across a restart', async () => {
    const { srv, w, chatId, workspace } = await withChat();
    srv.offline = true;
    const draft = [...w.state.activeChat!.messages!, msg('user', 'offline geschrieben')];
    await expect(w.saveMessages(chatId, draft)).rejects.toThrow();
    expect(w.state.recovery?.messages).toHaveLength(3);
    expect(w.state.connected).toBe(false);

    const again = workspace();
    await again.setIdentity(me);
    expect(again.state.connected).toBe(false);
    expect(again.state.recovery?.messages?.map((m) => m.content)).toEqual(['erste', 'antwort', 'offline geschrieben']);
    expect(again.state.activeChatId).toBe(chatId);
  });

  it('leaves only unsent user messages as the recovery draft when access is lost', async () => {
    const { srv, docs, w, chatId } = await withChat();
    srv.offline = true;
    await expect(w.saveMessages(chatId, [...w.state.activeChat!.messages!, msg('user', 'ungesendet')])).rejects.toThrow();
    srv.offline = false;
    srv.hidden.add(chatId);
    await w.refresh();
    expect(w.state.chats.map((c) => c.id)).not.toContain(chatId);
    expect(w.state.activeChat).toBeNull();
    expect(w.state.error).toBe(T.chatRevoked);
    expect(w.state.recovery).toMatchObject({ title: T.recoveryTitle, projectId: null, permission: 'owner', revision: 0 });
    expect(w.state.recovery!.messages!.map((m) => [m.role, m.content])).toEqual([['user', 'ungesendet']]);
    const chatDocs = [...docs].filter(([k]) => k.startsWith('chats/')).map(([, v]) => v as Record<string, unknown>);
    expect(chatDocs.some((d) => d.revoked === true)).toBe(true);
    expect(chatDocs.some((d) => (d.chat as TarnelChat | undefined)?.id === chatId)).toBe(false);
  });

  it('turns the chat read-only on a 403 save and keeps the draft', async () => {
    const { srv, w, chatId } = await withChat();
    srv.forbidSave = 'view';
    const draft = [...w.state.activeChat!.messages!, msg('user', 'noch da')];
    await expect(w.saveMessages(chatId, draft)).rejects.toThrow(T.nowReadOnly);
    expect(w.state.error).toBe(T.nowReadOnly);
    expect(w.state.activeChat?.permission).toBe('view');
    expect(w.state.recovery?.messages?.at(-1)?.content).toBe('noch da');
    await expect(w.saveMessages(chatId, draft)).rejects.toThrow(T.chatReadOnly);
  });

  it('keeps the draft with the fixed text on a 409', async () => {
    const { srv, w, chatId } = await withChat();
    srv.chats.find((c) => c.id === chatId)!.revision = 99;
    await expect(w.saveMessages(chatId, [msg('user', 'x')])).rejects.toThrow(T.conflict);
    expect(w.state.error).toBe(T.conflict);
    expect(w.state.recovery?.messages?.[0].content).toBe('x');
  });

  it('assertEditable refuses a changed revision or project', async () => {
    const { srv, w, chatId } = await withChat();
    await expect(w.assertEditable(chatId)).resolves.toMatchObject({ id: chatId });
    const server = srv.chats.find((c) => c.id === chatId)!;
    server.revision += 1;
    await expect(w.assertEditable(chatId)).rejects.toMatchObject({ status: 409, message: T.chatChanged });
    server.projectId = 'elsewhere';
    await expect(w.assertEditable(chatId)).rejects.toMatchObject({ status: 409, message: T.projectShareChanged });
  });

  it('recovers a draft into a new project with one repair message', async () => {
    const { srv, w, chatId } = await withChat();
    srv.offline = true;
    const calls = [
      { id: 'call_a', type: 'function' as const, function: { name: 'read_file', arguments: '{}' } },
      { id: 'call_b', type: 'function' as const, function: { name: 'list_files', arguments: '{}' } },
    ];
    await expect(w.saveMessages(chatId, [msg('user', 'q'), msg('assistant', '', { tool_calls: calls }), msg('tool', 'ok', { tool_call_id: 'call_a' })])).rejects.toThrow();
    srv.offline = false;
    const chat = await w.recover();
    expect(chat.title).toBe(T.recoveredChat);
    expect(srv.projects.at(-1)!.title).toBe(T.recoveryProject);
    const repairs = chat.messages!.filter((m) => m.content === T.toolAborted);
    expect(repairs.map((m) => m.tool_call_id)).toEqual(['call_b']);
    expect(chat.messages![2].tool_call_id).toBe('call_b');
    expect(w.state.recovery).toBeNull();
    await expect(w.recover()).rejects.toThrow(T.noDraft);
  });

  it('refuses every action without an identity', async () => {
    const w = fakeServer().workspace();
    await expect(w.createProject('x')).rejects.toThrow(T.signInCreateProject);
    await expect(w.createChat()).rejects.toThrow(T.signInCreateChat);
    await expect(w.saveMessages('c', [])).rejects.toThrow(T.signInSave);
    await expect(w.recover()).rejects.toThrow(T.signInRecover);
  });

  it('repairToolCalls leaves answered calls alone', () => {
    const call = { id: 'c1', type: 'function' as const, function: { name: 'x', arguments: '' } };
    const ms = [msg('assistant', '', { tool_calls: [call] }), msg('tool', 'ok', { tool_call_id: 'c1' })];
    expect(repairToolCalls(ms)).toEqual(ms);
  });
});
