// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { TC, approvalFolder, checkToolCall } from './toolCalls';

const req = (name: string, args: Record<string, unknown>, over: Record<string, unknown> = {}) => ({
  call: { id: 'call_1', type: 'function', function: { name, arguments: JSON.stringify(args) } },
  args, needsApproval: name === 'write_file' || name === 'run_command', ...over,
});
const run = { hasProject: true, terminal: false };

describe('tool call checks', () => {
  it.each([
    ['read_file without path', req('read_file', {}), TC.incomplete],
    ['args differing from arguments', { ...req('read_file', { path: 'a' }), args: { path: 'b' } }, TC.mismatch],
    ['an unknown field', req('read_file', { path: 'a', mode: 'x' }), TC.unknownKeys],
    ['a write without approval', req('write_file', { path: 'a', content: '' }, { needsApproval: false }), TC.approval],
    ['run_command without a terminal', req('run_command', { command: 'ls' }), TC.unavailable],
    ['an unknown tool', req('delete_all', {}), TC.unavailable],
    ['arguments that are not JSON', { ...req('read_file', { path: 'a' }), call: { id: 'c', type: 'function', function: { name: 'read_file', arguments: '{' } } }, TC.badJson],
    ['a written key', req('write_file', { path: 'a', content: `sk-${'a'.repeat(30)}` }), TC.credentials],
    ['content over 24,000', req('write_file', { path: 'a', content: 'x'.repeat(24_001) }), TC.incomplete],
  ])('refuses %s', (_n, v, text) => {
    expect(() => checkToolCall(v, run)).toThrow(text);
  });

  it('passes a well-formed write', () => {
    expect(checkToolCall(req('write_file', { path: 'notes/a.txt', content: 'Hallo' }), run).args).toEqual({ path: 'notes/a.txt', content: 'Hallo' });
    expect(() => checkToolCall(req('read_file', { path: 'a' }), { hasProject: false, terminal: false })).toThrow(TC.unavailable);
  });
});

describe('approval folder', () => {
  it.each([
    [{ cwd: '/home/ada/projekt' }, '/home/ada/projekt'],
    [{ arguments: { cwd: '/etc' }, working_directory: '/tmp' }, 'Nicht angegeben'],
    [{ cwd: '  ' }, 'Nicht angegeben'],
  ])('%j shows %s', (approval, text) => {
    expect(approvalFolder(approval)).toBe(text);
  });
});
