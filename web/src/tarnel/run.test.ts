// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import type { CompletionEvent, EngineEvent } from '../ipc/types';
import { NO_CONNECT, RT, RunController, silentText, waitingText, type RunDeps, type SendContext } from './run';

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
    h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: { runId: h.runId(), profileId: PROFILE.id, model: 'm', messages: [], maxTokens: 100 } });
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

describe('RunController, what a person sees', () => {
  const completion = (runId: string) => ({ runId, profileId: PROFILE.id, model: 'm', messages: [], maxTokens: 100 });
  const userMsg = { id: '00000000-0000-4000-8000-0000000000aa', role: 'user', content: 'hi', createdAt: '2026-01-01T00:00:00Z' };

  it('a stop keeps the text that had arrived as a stopped answer and is no failure', async () => {
    const h = harness();
    let cancel!: () => void;
    h.d.complete = (req, onDelta) => {
      onDelta({ runId: req.runId as string, kind: 'delta', text: 'Halb ' } as CompletionEvent);
      onDelta({ runId: req.runId as string, kind: 'delta', text: 'fertig' } as CompletionEvent);
      return new Promise((_ok, fail) => (cancel = () => fail(new Error('Completion cancelled'))));
    };
    h.d.cancelCompletion = async () => void cancel();
    const saved: unknown[][] = [];
    h.d.save = async (_c, m) => void saved.push(m);
    // The runtime answers a cancel with its final save, as it does.
    h.d.stopEngine = async () => {
      h.ev({ kind: 'request', requestId: rid(9), operation: 'save', payload: [userMsg] });
      await h.until(() => h.replies.some((r) => r.requestId === rid(9)));
      h.ev({ kind: 'finished', payload: [userMsg] });
    };
    const rc = new RunController(h.d);
    const done = rc.send('hi', { ...h.ctx, boundProjectId: null });
    await h.until(() => h.runId() !== '');
    h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: completion(h.runId()) });
    await h.until(() => rc.state.partialText === 'Halb fertig');
    await rc.stop();
    await done;
    const last = saved.at(-1)!.at(-1) as { id: string; role: string; content: string };
    expect(last).toMatchObject({ role: 'assistant', content: 'Halb fertig' });
    expect(rc.stoppedIds.has(last.id)).toBe(true);
    expect(rc.liveMessages.at(-1)).toEqual(last);
    expect([rc.error, rc.stoppedByUser, rc.errorChatId]).toEqual([RT.stopped, true, 'c1']);
  });

  it('a runtime that fails on the refused answer still leaves the arrived text saved with the chat', async () => {
    const h = harness();
    let cancel!: () => void;
    h.d.complete = (req, onDelta) => {
      onDelta({ runId: req.runId as string, kind: 'delta', text: 'Schon da' } as CompletionEvent);
      return new Promise((_ok, fail) => (cancel = () => fail(new Error('Completion cancelled'))));
    };
    h.d.cancelCompletion = async () => void cancel();
    const saved: unknown[][] = [];
    h.d.save = async (_c, m) => void saved.push(m);
    // As the shipped runtime does: the refused completion ends the run before the cancel arrives.
    h.d.reply = async (_r, requestId, ok, value, error) => {
      h.replies.push({ requestId, ok, value, error });
      if (!ok) queueMicrotask(() => h.ev({ kind: 'failed', payload: `Die Modellanfrage ist fehlgeschlagen: ${error}` }));
    };
    const rc = new RunController(h.d);
    const done = rc.send('hi', { ...h.ctx, boundProjectId: null });
    await h.until(() => h.runId() !== '');
    h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: completion(h.runId()) });
    await h.until(() => rc.state.partialText === 'Schon da');
    await rc.stop();
    await done;
    expect(saved).toHaveLength(2);
    expect(saved[1].map((m) => (m as { role: string; content: string }).content)).toEqual(['hi', 'Schon da']);
    expect(rc.stoppedIds.has((saved[1][1] as { id: string }).id)).toBe(true);
    expect([rc.error, rc.stoppedByUser]).toEqual([RT.stopped, true]);
  });

  it('the periodic access check waits while the run saves, so its own save never stops it', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      let saving = false;
      let release!: () => void;
      h.d.assertEditable = async () => {
        if (saving) throw new Error('Der letzte Entwurf wird noch gespeichert.');
        return {};
      };
      h.d.save = () => ((saving = true), new Promise<void>((ok) => (release = () => ((saving = false), ok()))));
      const rc = new RunController(h.d);
      const done = rc.send('hi', { ...h.ctx, boundProjectId: null });
      await vi.waitFor(() => expect(saving).toBe(true));
      await vi.advanceTimersByTimeAsync(12_000);
      release();
      await vi.waitFor(() => expect(h.runId()).not.toBe(''));
      h.ev({ kind: 'finished', payload: [] });
      await done;
      expect(rc.error).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a runtime that dies mid-answer has its provider request cancelled', async () => {
    const h = harness();
    h.d.complete = () => new Promise(() => {});
    const rc = new RunController(h.d);
    const done = rc.send('hi', { ...h.ctx, boundProjectId: null });
    await h.until(() => h.runId() !== '');
    h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: completion(h.runId()) });
    await h.until(() => rc.state.partialText === '' && h.calls.includes('start'));
    h.ev({ kind: 'failed', payload: 'Die Laufzeit wurde unerwartet beendet.' });
    await expect(done).rejects.toThrow('Die Laufzeit wurde unerwartet beendet.');
    expect(h.calls).toContain('cancel');
    expect(rc.stoppedByUser).toBe(false);
  });

  it('a provider that stays silent is announced while waiting and named at the end', async () => {
    vi.useFakeTimers();
    try {
      const h = harness();
      let fail!: (e: Error) => void;
      h.d.complete = () => new Promise((_ok, f) => (fail = f));
      const rc = new RunController(h.d);
      const done = rc.send('hi', { ...h.ctx, boundProjectId: null });
      await vi.waitFor(() => expect(h.runId()).not.toBe(''));
      h.ev({ kind: 'request', requestId: rid(1), operation: 'complete', payload: completion(h.runId()) });
      await vi.advanceTimersByTimeAsync(7_000);
      expect(rc.state.activity).toBe(waitingText(7));
      await vi.advanceTimersByTimeAsync(173_000);
      fail(new Error(NO_CONNECT));
      await vi.waitFor(() => expect(h.replies).toHaveLength(1));
      expect(h.replies[0]).toMatchObject({ ok: false, error: silentText(180) });
      h.ev({ kind: 'failed', payload: h.replies[0].error });
      await expect(done).rejects.toThrow(silentText(180));
    } finally {
      vi.useRealTimers();
    }
  });
});
