// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { BT, checkHistory } from './bridge';
import { RT, checkChat, checkCompletionAnswer, checkCompletionRequest, checkToolResult, validRunId } from './run';

const KEY = `sk-${'a'.repeat(30)}`;
const at = '2026-01-01T00:00:00Z';
const m = (over: Record<string, unknown> = {}) => ({ id: `m${Math.random()}`, role: 'user', content: 'hallo', createdAt: at, ...over });
const call = (over: Record<string, unknown> = {}) => ({ id: 'c1', type: 'function', function: { name: 'read_file', arguments: '{}' }, ...over });
const many = <T,>(n: number, f: (i: number) => T) => Array.from({ length: n }, (_, i) => f(i));
const circular = (() => {
  const o: Record<string, unknown> = m();
  o.self = o;
  return [o];
})();

// One bad history per rule; the runtime's texts and the stored chat's texts side by side.
const histories: [string, unknown, string, string][] = [
  ['not a list', { messages: [] }, BT.badHistory, RT.tooBig],
  ['1001 messages', many(1001, () => m()), BT.badHistory, RT.tooBig],
  ['over 1,900,000 bytes', many(20, () => m({ content: 'x'.repeat(99_000) })), BT.historyTooLarge, RT.tooBig],
  ['not serialisable', circular, BT.badData, RT.chatInvalid],
  ['a message without id', [m({ id: '' })], BT.badHistory, RT.chatInvalid],
  ['a repeated id', [m({ id: 'a' }), m({ id: 'a' })], BT.badHistory, RT.chatInvalid],
  ['a foreign role', [m({ role: 'developer' })], BT.badHistory, RT.chatInvalid],
  ['content that is no text', [m({ content: null })], BT.badHistory, RT.chatInvalid],
  ['no creation time', [m({ createdAt: undefined })], BT.badHistory, RT.chatInvalid],
  ['content of 100,001 code points', [m({ content: '😀'.repeat(100_001) })], BT.messageTooLarge, RT.messageTooBig],
  ['a key in the content', [m({ content: `mein Schlüssel ${KEY}` })], BT.credentials, RT.credentials],
  ['tool calls on a user message', [m({ tool_calls: [call()] })], BT.badToolCalls, RT.toolHistory],
  ['17 tool calls', [m({ role: 'assistant', tool_calls: many(17, (i) => call({ id: `c${i}` })) })], BT.badToolCalls, RT.toolHistory],
  ['two tool calls with one id', [m({ role: 'assistant', tool_calls: [call(), call()] })], BT.badToolCalls, RT.toolHistory],
  ['a tool call of another type', [m({ role: 'assistant', tool_calls: [call({ type: 'code' })] })], BT.badToolCalls, RT.toolHistory],
  ['arguments of 32,001 characters', [m({ role: 'assistant', tool_calls: [call({ function: { name: 'x', arguments: 'a'.repeat(32_001) } })] })], BT.argumentsTooLarge, RT.toolHistory],
  ['a key in the arguments', [m({ role: 'assistant', tool_calls: [call({ function: { name: 'x', arguments: `{"k":"${KEY}"}` } })] })], BT.credentials, RT.credentials],
  ['a tool answer id on a user message', [m({ tool_call_id: 'c1' })], BT.badToolAnswer, RT.toolAnswerHistory],
  ['an empty tool answer id', [m({ role: 'tool', tool_call_id: '' })], BT.badToolAnswer, RT.toolAnswerHistory],
];

describe('history checks', () => {
  it.each(histories)('refuses %s', (_n, v, runtime, stored) => {
    expect(() => checkHistory(v)).toThrow(runtime);
    expect(() => checkChat(v as unknown[])).toThrow(stored);
  });

  it('takes a well-formed history with tool calls and answers', () => {
    const good = [m(), m({ role: 'assistant', content: '', tool_calls: [call()] }), m({ role: 'tool', tool_call_id: 'c1', content: '{}' })];
    expect(checkHistory(good)).toBe(good);
    expect(checkChat(good)).toBe(good);
  });
});

const RUN = { runId: '00000000-0000-4000-8000-000000000001', profileId: '00000000-0000-4000-8000-000000000002', model: 'm', hasProject: true, terminal: false };
const tool = (name: string, over: Record<string, unknown> = {}) => ({ type: 'function', function: { name, parameters: { type: 'object' }, description: 'd', ...over } });
const request = (over: Record<string, unknown> = {}) => ({
  runId: RUN.runId, profileId: RUN.profileId, model: 'm', maxTokens: 4096,
  messages: [{ role: 'system', content: 's' }, { role: 'user', content: 'hallo' }], ...over,
});

describe('completion requests', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['another run', { runId: '00000000-0000-4000-8000-000000000009' }, RT.badRequest],
    ['another profile', { profileId: RUN.runId }, RT.badRequest],
    ['another model', { model: 'n' }, RT.badRequest],
    ['1001 messages', { messages: many(1001, () => ({ role: 'user', content: 'x' })) }, RT.badRequest],
    ['maxTokens 0', { maxTokens: 0 }, RT.badRequest],
    ['maxTokens 8193', { maxTokens: 8193 }, RT.badRequest],
    ['maxTokens 1.5', { maxTokens: 1.5 }, RT.badRequest],
    ['no maxTokens', { maxTokens: undefined }, RT.badRequest],
    ['an unknown role', { messages: [{ role: 'function', content: 'x' }] }, RT.badModelHistory],
    ['content that is a number', { messages: [{ role: 'user', content: 5 }] }, RT.badModelHistory],
    ['a key in the history', { messages: [{ role: 'user', content: KEY }] }, RT.credentials],
    ['tool calls on a user turn', { messages: [{ role: 'user', content: null, tool_calls: [call()] }] }, RT.badModelCalls],
    ['17 tool calls', { messages: [{ role: 'assistant', content: null, tool_calls: many(17, (i) => call({ id: `c${i}` })) }] }, RT.badModelCalls],
    ['a tool call without id', { messages: [{ role: 'assistant', content: null, tool_calls: [call({ id: '' })] }] }, RT.badModelCalls],
    ['six tools', { tools: many(6, () => tool('read_file')) }, RT.badTools],
    ['run_command without a terminal', { tools: [tool('run_command')] }, RT.badTools],
    ['an unknown tool', { tools: [tool('delete_all')] }, RT.badTools],
    ['a tool without parameters', { tools: [tool('read_file', { parameters: 'none' })] }, RT.badTools],
    ['a tool without description', { tools: [tool('read_file', { description: undefined })] }, RT.badTools],
    ['over the size limit', { messages: many(22, () => ({ role: 'user', content: 'x'.repeat(99_000) })) }, RT.requestTooLarge],
    ['a key in a tool description', { tools: [tool('read_file', { description: KEY })] }, RT.credentials],
  ])('refuses %s', (_n, over, text) => {
    expect(() => checkCompletionRequest(request(over), RUN)).toThrow(text);
  });

  it('takes the reading tools and write_file, and run_command with a terminal', () => {
    const tools = ['list_files', 'read_file', 'search_files', 'write_file', 'run_command'].map((n) => tool(n));
    expect(() => checkCompletionRequest(request({ tools }), { ...RUN, terminal: true })).not.toThrow();
    // A chat just within its own limit still fits with the runtime's framing around it.
    expect(() => checkCompletionRequest(request({ tools, messages: many(19, () => ({ role: 'user', content: 'x'.repeat(99_000) })) }), { ...RUN, terminal: true })).not.toThrow();
  });
});

describe('completion answers', () => {
  const answer = (message: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({ message: { role: 'assistant', content: 'ok', ...message }, ...extra });
  it.each<[string, unknown, string, string?]>([
    ['no message', { usage: {} }, RT.badAnswer],
    ['a user message', answer({ role: 'user' }), RT.badAnswer],
    ['content that is an object', answer({ content: {} }), RT.badAnswer],
    ['a run text over 100,000 characters', answer({}), RT.requestTooLarge, 'x'.repeat(100_001)],
    ['an answer over 100,000 characters', answer({ content: 'x'.repeat(100_001) }), RT.answerTooLarge],
    ['a key in the answer', answer({ content: KEY }), RT.credentialAnswer],
    ['17 tool calls', answer({ tool_calls: many(17, (i) => call({ id: `c${i}` })) }), RT.tooManyCalls],
    ['two tool calls with one id', answer({ tool_calls: [call(), call()] }), RT.badCalls],
    ['a tool call without function', answer({ tool_calls: [{ id: 'c1', type: 'function' }] }), RT.badCalls],
    ['arguments of 32,001 characters', answer({ tool_calls: [call({ function: { name: 'x', arguments: 'a'.repeat(32_001) } })] }), RT.badCalls],
    ['a key in the arguments', answer({ tool_calls: [call({ function: { name: 'x', arguments: KEY } })] }), RT.credentialAnswer],
  ])('refuses %s', (_n, v, text, content = 'hallo') => {
    expect(() => checkCompletionAnswer(v, content)).toThrow(text);
  });

  it('keeps usage only when all three counts are non-negative integers', () => {
    const usage = { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 };
    expect(checkCompletionAnswer(answer({ content: null }, { usage }), 'x')).toEqual({ message: { role: 'assistant', content: '' }, usage });
    expect(checkCompletionAnswer(answer({}, { usage: { ...usage, total_tokens: -1 } }), 'x')).not.toHaveProperty('usage');
    expect(checkCompletionAnswer(answer({ tool_calls: [call()] }), 'x').message.tool_calls).toHaveLength(1);
  });
});

describe('tool results and run ids', () => {
  it('refuses a tool result that is too large or holds a key', () => {
    expect(() => checkToolResult({ content: 'x'.repeat(1_900_000) })).toThrow(RT.toolResultTooLarge);
    // A file read of 512 KiB goes back whole; the runtime cuts it to one message.
    expect(() => checkToolResult({ content: 'x'.repeat(512 * 1024) })).not.toThrow();
    expect(() => checkToolResult({ content: KEY })).toThrow(RT.credentials);
    expect(checkToolResult({ files: [] })).toEqual({ files: [] });
  });

  it.each([
    ['00000000-0000-4000-8000-000000000001', true],
    ['00000000-0000-8000-8000-000000000001', true],
    ['00000000-0000-0000-8000-000000000001', false],
    ['00000000-0000-9000-8000-000000000001', false],
    ['00000000-0000-4000-c000-000000000001', false],
    ['profile-1', false],
  ])('run id %s valid: %s', (id, ok) => {
    expect(validRunId(id)).toBe(ok);
  });
});
