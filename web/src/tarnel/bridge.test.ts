// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { BT, EngineBridge, MAX_PENDING, StreamScreen } from './bridge';
import type { EngineEvent } from '../ipc/types';

// Request ids are UUIDs on the wire; the tests name them.
const names = new Map<string, string>();
const uid = (name: string) => {
  const id = `00000000-0000-4000-8000-${Buffer.from(name).toString('hex').padStart(12, '0').slice(-12)}`;
  names.set(id, name);
  return id;
};
const msg = (id: string, over: Record<string, unknown> = {}) => ({ id, role: 'user', content: 'x', createdAt: '2026-01-01T00:00:00Z', ...over });

function setup(over: Partial<ConstructorParameters<typeof EngineBridge>[2]> = {}) {
  let emit!: (e: EngineEvent) => void;
  const replies: [string, boolean, unknown, unknown][] = [];
  const deps = {
    subscribe: (cb: (e: EngineEvent) => void) => ((emit = cb), () => {}),
    reply: vi.fn(async (_r: string, id: string, ok: boolean, value?: unknown, error?: string | null) => void replies.push([names.get(id) ?? id, ok, value, error])),
    stop: vi.fn(async () => true),
  };
  const h = {
    assertAccess: vi.fn(async () => {}),
    complete: vi.fn(async () => ({ message: { role: 'assistant', content: 'ok' } })),
    tool: vi.fn(async () => ({})),
    save: vi.fn(async () => {}),
    onState: vi.fn(),
    onMessages: vi.fn(),
    ...over,
  };
  const bridge = new EngineBridge('r1', deps, h);
  const req = (requestId: string, operation: EngineEvent['operation'], payload: unknown = null) =>
    emit({ runId: 'r1', kind: 'request', requestId: uid(requestId), operation, payload });
  return { bridge, deps, h, replies, req, emit: (e: Omit<EngineEvent, 'runId'>) => emit({ runId: 'r1', ...e }) };
}
const flush = () => new Promise((ok) => setTimeout(ok, 0));

describe('EngineBridge', () => {
  it('fails the run and stops the runtime on a repeated request id', async () => {
    const { bridge, deps, req } = setup();
    req('a', 'assertAccess');
    req('a', 'assertAccess');
    await expect(bridge.done).rejects.toThrow(BT.tooMany);
    expect(deps.stop).toHaveBeenCalledTimes(1);
  });

  it('fails on the 33rd pending request', async () => {
    const { bridge, req } = setup({ assertAccess: () => new Promise(() => {}) });
    for (let i = 0; i < MAX_PENDING; i++) req(`q${i}`, 'assertAccess');
    req('one-more', 'assertAccess');
    await expect(bridge.done).rejects.toThrow(BT.tooMany);
  });

  it('handles requests one after another in arrival order', async () => {
    const order: string[] = [];
    let release!: () => void;
    const { replies, req } = setup({
      assertAccess: async () => { order.push('access'); await new Promise<void>((ok) => (release = ok)); },
      complete: async () => (order.push('complete'), {}),
    });
    req('a', 'assertAccess');
    req('b', 'complete', {});
    await flush();
    expect(order).toEqual(['access']);
    release();
    await flush();
    expect(order).toEqual(['access', 'complete']);
    expect(replies.map((r) => r[0])).toEqual(['a', 'b']);
  });

  it('after a stop takes one final save, refuses the rest and stops the runtime once', async () => {
    const { bridge, deps, h, replies, req } = setup();
    let exited!: () => void;
    deps.stop.mockImplementation(() => new Promise((ok) => (exited = () => ok(true))));
    req('open', 'tool', {});
    await flush();
    const done = bridge.stop();
    void bridge.stop();
    req('c', 'complete', {});
    req('s1', 'save', [msg('m')]);
    req('s2', 'save', []);
    await flush();
    exited();
    expect(await done).toEqual([msg('m')]);
    expect(deps.stop).toHaveBeenCalledTimes(1);
    expect(h.complete).not.toHaveBeenCalled();
    expect(h.save).toHaveBeenCalledTimes(1);
    expect(replies.filter((r) => r[0] !== 'open')).toEqual([
      ['c', false, undefined, BT.stopped], ['s1', true, null, null], ['s2', false, undefined, BT.saveTried],
    ]);
  });

  it('withholds partial text holding a credential and redacts the activity', () => {
    const { h, emit } = setup();
    emit({ kind: 'state', payload: { partialText: `Schlüssel: sk-${'a'.repeat(30)}`, activity: `lese sk-${'b'.repeat(30)}` } });
    expect(h.onState).toHaveBeenCalledWith({ partialText: BT.withheld, activity: 'lese [Anmeldedaten entfernt]' });
  });
});

describe('StreamScreen', () => {
  it('withholds the text from the delta where a credential starts', () => {
    const s = new StreamScreen();
    expect(s.add('Hier ')).toBe('Hier ');
    expect(s.add('ist ')).toBe('Hier ist ');
    expect(s.add('sk-')).toBe(BT.withheld);
    expect(s.add(' weiter')).toBe(BT.withheld);
  });

  // A long answer first, then a prefix split at each place over two deltas.
  it.each(['ghp_', 'xoxb-', 'AKIAABCD', '-----BEGIN OPENSSH PRIVATE KEY', 'github_pat_'])('catches %s split anywhere after 10,000 characters', (prefix) => {
    for (let cut = 0; cut <= prefix.length; cut++) {
      const s = new StreamScreen();
      s.add('x '.repeat(5_000));
      s.add(' ' + prefix.slice(0, cut));
      expect(s.add(prefix.slice(cut) + ' Ende')).toBe(BT.withheld);
    }
    const s = new StreamScreen();
    s.add('x '.repeat(5_000));
    expect(s.add('x' + prefix.slice(0, 3))).not.toBe(BT.withheld);
  });
});
