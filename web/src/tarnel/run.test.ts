// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { CompletionEvent, EngineEvent } from '../ipc/types';
import { RT, RunController, type RunDeps, type SendContext } from './run';

const PROFILE = { id: '11111111-1111-4111-8111-111111111111', kind: 'openai' };
const rid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

function harness() {
  let emit: (e: EngineEvent) => void = () => {};
  const replies: { requestId: string; ok: boolean; value?: unknown; error?: string | null }[] = [];
  const calls: string[] = [];
  let runId = '';
  const d: RunDeps = {
    subscribe: async (cb) => ((emit = cb), () => calls.push('unsubscribe')),
    start: async (id) => ((runId = id), calls.push('start')),
    reply: async (_r, requestId, ok, value, error) => void replies.push({ requestId, ok, value, error }),
    stopEngine: async () => void calls.push('stopEngine'),
    complete: async (req, onDelta) => {
      for (const t of ['Hal', 'lo']) onDelta({ runId: req.runId as string, kind: 'delta', text: t } as CompletionEvent);
      return { message: { role: 'assistant', content: 'Hallo' } };
    },
    cancelCompletion: async () => calls.push('cancel'),
    startTools: async () => 'tools-1',
    stopTools: async () => void calls.push('stopTools'),
    readTool: async () => ({ files: [] }),
    prepareTool: async () => ({ id: 'ap-1', name: 'write_file', arguments: '{}', description: 'd', cwd: '/p' }),
    approveTool: async () => ({ written: true, sha256: 'ab' }),
    denyTool: async (id) => void calls.push(`deny:${id}`),
    checkSession: () => {},
    assertEditable: async () => ({}),
    save: async () => void calls.push('save'),
    filesChanged: (p) => calls.push(`changed:${p}`),
  };
  const ctx: SendContext = {
    chatId: 'c1', messages: [], online: true, profile: PROFILE, profileKnown: true, model: 'm', boundProjectId: 'p1', terminal: false,
  };
  const ev = (e: Partial<EngineEvent>) => emit({ runId, payload: null, ...e } as EngineEvent);
  const until = (f: () => boolean) => vi.waitFor(() => expect(f()).toBe(true));
  return { d, ctx, ev, replies, calls, until, runId: () => runId };
}
const write = { call: { id: 'w1', type: 'function', function: { name: 'write_file', arguments: '{"path":"a.md","content":"x"}' } }, args: { path: 'a.md', content: 'x' }, needsApproval: true };

describe('RunController', () => {
  it.each([
    ['no messages loaded', { messages: null }, RT.loadFirst],
    ['offline', { online: false }, RT.loadFirst],
    ['no model', { model: null }, RT.chooseProvider],
    ['provider gone', { profileKnown: false }, RT.providerGone],
  ])('refuses to send: %s', async (_n, over, text) => {
    const h = harness();
    await expect(new RunController(h.d).send('hi', { ...h.ctx, ...over })).rejects.toThrow(text);
    expect(h.calls).toEqual([]);
  });

  it('streams the answer, parks a write until approved and marks the files changed', async () => {
    const h = harness();
    const rc = new RunController(h.d);
    const seen: string[] = [];
    rc.subscribe(() => seen.push(rc.state.partialText));
    const done = rc.send('hi', h.ctx);
    await h.until(() => h.runId() !== '');
    await expect(rc.send('again', h.ctx)).rejects.toThrow(RT.active);
    h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: { runId: h.runId(), profileId: PROFILE.id, model: 'm', messages: [] } });
    await h.until(() => h.replies.length === 1);
    expect(seen).toContain('Hal');
    expect(seen).toContain('Hallo');
    expect(h.replies[0]).toMatchObject({ ok: true, value: { message: { role: 'assistant', content: 'Hallo' } } });
    h.ev({ kind: 'request', requestId: rid(2), operation: 'tool', payload: write });
    await h.until(() => rc.state.approval?.id === 'ap-1');
    expect(rc.state.activity).toBe(RT.waiting);
    await rc.approve('ap-1');
    await h.until(() => h.replies.length === 2);
    expect(h.replies[1]).toMatchObject({ ok: true, value: { written: true } });
    h.ev({ kind: 'finished', payload: [] });
    await done;
    expect(h.calls.filter((c) => c.startsWith('changed'))).toEqual(['changed:p1']);
    expect(rc.state.running).toBe(false);
  });

  it('a denial answers the fixed message and leaves the files alone', async () => {
    const h = harness();
    const rc = new RunController(h.d);
    const done = rc.send('hi', h.ctx);
    await h.until(() => h.runId() !== '');
    h.ev({ kind: 'request', requestId: rid(1), operation: 'tool', payload: write });
    await h.until(() => !!rc.state.approval);
    await rc.deny('ap-1');
    await h.until(() => h.replies.length === 1);
    expect(h.replies[0].value).toEqual({ denied: true, message: RT.denied });
    h.ev({ kind: 'finished', payload: [] });
    await done;
    expect(h.calls.some((c) => c.startsWith('changed'))).toBe(false);
  });

  it('stopping during a parked approval denies it, stops the runtime once and keeps one save', async () => {
    const h = harness();
    const rc = new RunController(h.d);
    const done = rc.send('hi', h.ctx);
    await h.until(() => h.runId() !== '');
    h.ev({ kind: 'request', requestId: rid(1), operation: 'tool', payload: write });
    await h.until(() => !!rc.state.approval);
    await Promise.all([rc.stop(), rc.stop()]);
    await done;
    expect(rc.error).toBe(RT.stopped);
    expect(h.calls.filter((c) => c === 'stopEngine')).toHaveLength(1);
    expect(h.calls).toContain('deny:ap-1');
    expect(h.calls).toContain('cancel');
    await expect(rc.approve('ap-1')).rejects.toThrow(RT.gone);
  });

  it('the periodic access check stops a run whose chat is no longer editable', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      let editable = true;
      h.d.assertEditable = async () => {
        if (!editable) throw new Error('Dieser Chat ist schreibgeschützt.');
        return {};
      };
      const rc = new RunController(h.d);
      const done = rc.send('hi', h.ctx);
      await vi.waitFor(() => expect(h.runId()).not.toBe(''));
      editable = false;
      await vi.advanceTimersByTimeAsync(5_000);
      await done;
      expect(rc.error).toBe('Dieser Chat ist schreibgeschützt.');
      expect(h.calls.filter((c) => c === 'stopEngine')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
