// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chatDocument, chatRecord, identityKey, normaliseServerUrl, stateDocument } from './records';
import { uuid, isUuid } from './uuid';
import { T } from './texts';

const me = { organizationId: 'o1', userId: 'u1', serverUrl: 'https://team.example/base' };
const msg = (over: Record<string, unknown> = {}) => ({ id: uuid(), role: 'user', content: 'hi', createdAt: '2026-01-01T00:00:00Z', ...over });
const chat = (messages: unknown[] = [msg()]) => ({
  id: 'c1', projectId: 'p1', ownerUserId: 'u1', title: 't', revision: 1, permission: 'owner',
  createdAt: 'x', updatedAt: 'y', messages,
});
const state = (identity: unknown) => ({
  version: 1, identity, projects: [], chats: [], activeProjectId: null, activeChatId: null, chatCacheIds: {},
});

describe('identity', () => {
  it.each([
    'https://team.example/base',
    'https://user:pw@team.example/base/',
    'https://team.example/base?x=1#f',
  ])('%s normalises to the bare address', (url) => {
    expect(normaliseServerUrl(url)).toBe('https://team.example/base');
    expect(identityKey({ ...me, serverUrl: url })).toBe(JSON.stringify(['o1', 'u1', 'https://team.example/base']));
  });
  it('a text that does not parse is trimmed and loses one trailing slash', () => {
    expect(normaliseServerUrl('  not a url// ')).toBe('not a url/');
  });
});

describe('cache validation', () => {
  it.each([
    ['same identity with trailing slash', { ...me, serverUrl: 'https://team.example/base/' }, true],
    ['another user', { ...me, userId: 'u2' }, false],
    ['another server', { ...me, serverUrl: 'https://other.example/base' }, false],
  ])('state of %s', (_n, identity, ok) => {
    expect(!!stateDocument(state(identity), me)).toBe(ok);
  });

  it.each([
    ['a valid chat', [msg()], true],
    ['tool_call_id on a user message', [msg({ tool_call_id: 'abc' })], false],
    ['a tool call id with a blank', [msg({ role: 'assistant', tool_calls: [{ id: 'a b', function: { name: 'x', arguments: '{}' } }] })], false],
    ['a non-UUID message id', [msg({ id: 'm1' })], false],
    ['an unparsable time', [msg({ createdAt: 'gestern' })], false],
  ])('chat document with %s', (_n, messages, ok) => {
    const doc = chatDocument({ version: 1, identity: me, chat: chat(messages), pending: false }, me, 'c1');
    expect(!!doc).toBe(ok);
  });

  it('a withdrawn document or one of another chat counts as absent', () => {
    expect(chatDocument({ version: 1, identity: me, revoked: true }, me)).toBeNull();
    expect(chatDocument({ version: 1, identity: me, chat: chat(), pending: true }, me, 'c2')).toBeNull();
  });

  it('rebuilds tool calls with type "function" and cuts long titles', () => {
    const c = chatRecord({
      ...chat([msg({ role: 'assistant', extra: 1, tool_calls: [{ id: 'call_1', type: 'weird', function: { name: 'read_file', arguments: '{}' } }] })]),
      title: 'x'.repeat(600),
    }, true)!;
    expect(c.title).toHaveLength(512);
    expect(c.messages![0]).not.toHaveProperty('extra');
    expect(c.messages![0].tool_calls![0].type).toBe('function');
  });
});

describe('uuid', () => {
  it('falls back to random bytes with version and variant bits', () => {
    const id = uuid({ getRandomValues: (a) => a.fill(0xff) });
    expect(id).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    expect(isUuid(uuid())).toBe(true);
    expect(() => uuid({})).toThrow(T.noUuid);
  });
});
