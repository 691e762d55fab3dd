// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { AgentSession, HISTORY_CHARS, agentPrompt, appendAgentOutput, type AgentRunner } from './agentSession';
import { NativeLinkView, measure, type Frame } from './nativeLink';
import type { AgentRunEvent, AgentStatus, RunAgentRequest } from '../ipc/types';

const RUNNABLE: AgentStatus[] = [{ agent: 'claude', version: '1', signedIn: true, runnable: true, detail: '' }];
const flush = () => new Promise((r) => setTimeout(r, 0));

function fakeRunner() {
  const runs: { req: RunAgentRequest; emit(e: AgentRunEvent): void; end(err?: Error): void }[] = [];
  const cancels: string[] = [];
  let failCancel = false;
  let n = 0;
  const runner: AgentRunner = {
    newId: () => `run-${++n}`,
    run: (req, onEvent) =>
      new Promise((ok, fail) => runs.push({ req, emit: onEvent, end: (err) => (err ? fail(err) : ok(null)) })),
    cancel: async (id) => {
      cancels.push(id);
      if (failCancel) throw new Error('no');
    },
  };
  return { runner, runs, cancels, failCancel: (v: boolean) => (failCancel = v) };
}

async function exchange(s: AgentSession, f: ReturnType<typeof fakeRunner>, request: string, answer: string) {
  s.setDraft(request);
  const done = s.send(RUNNABLE);
  await flush();
  const run = f.runs[f.runs.length - 1];
  run.emit({ type: 'text', text: answer });
  run.emit({ type: 'finished', cancelled: false, success: true, exitCode: 0 });
  run.end();
  await done;
  return run;
}

describe('agent output and prompt', () => {
  it('appends with a line break and keeps the last 24,000 characters from a line start', () => {
    expect(appendAgentOutput('', 'a')).toBe('a');
    expect(appendAgentOutput('a', 'b')).toBe('a\nb');
    const long = appendAgentOutput(`${'x'.repeat(20_000)}\n${'y'.repeat(10_000)}`, 'line one\nline two');
    expect(long).toBe(`[Earlier output omitted]\n${'y'.repeat(10_000)}\nline one\nline two`);
  });
  it('cuts the history part to its last 16,000 characters', () => {
    const history = Array.from({ length: 6 }, (_, i) => ({ request: `r${i}`, response: 'y'.repeat(5000) }));
    const prompt = agentPrompt(history, 'now');
    const past = prompt.slice(prompt.indexOf('\n') + 1, prompt.indexOf('\n\nCurrent request:'));
    expect(past.length).toBe(HISTORY_CHARS);
    expect(prompt.endsWith('\n\nCurrent request:\nnow')).toBe(true);
    expect(agentPrompt([], 'only')).toBe('only');
  });
});

describe('AgentSession', () => {
  it('keeps six exchanges, dropping the oldest, and ignores a repeated text', async () => {
    const f = fakeRunner();
    const s = new AgentSession(f.runner, 3);
    s.select('claude', 'd.html');
    for (let i = 1; i <= 8; i++) await exchange(s, f, `q${i}`, `a${i}`);
    expect(s.state.history.map((h) => h.request)).toEqual(['q2', 'q3', 'q4', 'q5', 'q6', 'q7']);
    expect(f.runs[7].req.prompt).toContain('User: q7\nAssistant: a7');
    expect(f.runs[7].req.prompt).not.toContain('User: q1\n');
    expect(f.runs[7].req).toMatchObject({ agent: 'claude', dashboardPath: 'd.html', expectedEpoch: 3, runId: 'run-8' });

    s.setDraft('again');
    void s.send(RUNNABLE);
    await flush();
    const run = f.runs[8];
    for (const text of ['same', ' same ', 'same', '', 'other']) run.emit({ type: 'text', text });
    expect(s.state.response).toBe('same\nother');
  });

  it('cancels a started event of an outdated run, and falls back when a cancel fails', async () => {
    const f = fakeRunner();
    const s = new AgentSession(f.runner, 3);
    s.select('claude', 'd.html');
    s.setDraft('go');
    void s.send(RUNNABLE);
    await flush();
    const old = f.runs[0];
    s.changeEpoch(4); // the vault changed: the run is cancelled, the dialog is idle
    expect(f.cancels).toEqual(['run-1']);
    expect(s.state.phase).toBe('idle');
    old.emit({ type: 'started', runId: 'run-1' });
    old.emit({ type: 'text', text: 'stale' });
    expect(f.cancels).toEqual(['run-1', 'run-1']);
    expect(s.state.response).toBe('');

    s.select('claude', 'd.html');
    s.setDraft('go');
    void s.send(RUNNABLE);
    await flush();
    f.failCancel(true);
    await s.stop();
    expect(s.state.phase).toBe('running');
    expect(s.state.status).toBe('Could not request cancellation. The run will stop after its time limit.');
    f.failCancel(false);
    await s.stop();
    expect(s.state.phase).toBe('stopping');
    f.runs[1].emit({ type: 'status', text: 'still going' });
    expect(s.state.status).toBe('Stopping Claude…');
    f.runs[1].emit({ type: 'finished', cancelled: true, success: false, exitCode: null });
    expect(s.state).toMatchObject({ phase: 'stopped', status: 'Stopped. Changes already written remain in the vault.' });
  });

  it('takes launches only for its epoch and a known agent', () => {
    const f = fakeRunner();
    const s = new AgentSession(f.runner, 3);
    expect(s.launch({ agent: 'claude', path: 'd.html', expectedEpoch: 2 }).accepted).toBe(false);
    expect(s.launch({ agent: 'gpt', path: 'd.html', expectedEpoch: 3 }).accepted).toBe(false);
    expect(s.launch({ agent: 'codex', path: '', expectedEpoch: 3 }).accepted).toBe(false);
    expect(s.state.agent).toBe(null);
    expect(s.launch({ agent: 'codex', path: 'd.html', expectedEpoch: 3 })).toEqual({ accepted: true });
    expect(s.state).toMatchObject({ agent: 'codex', target: 'd.html' });
  });
});

describe('native link view', () => {
  const frame = (over: Partial<Frame> = {}): Frame => ({
    rect: { left: 100, top: 50, right: 700, bottom: 450 }, winWidth: 800, winHeight: 600, docHidden: false, overlayOpen: false, ...over,
  });

  it('measures inside the window', () => {
    expect(measure(frame({ rect: { left: -20, top: -5, right: 900, bottom: 700 } }))).toEqual({
      bounds: { x: 0, y: 0, width: 800, height: 600 }, visible: true,
    });
    expect(measure(frame({ rect: { left: 900, top: 0, right: 1000, bottom: 10 } })).visible).toBe(false);
    expect(measure(frame({ overlayOpen: true })).visible).toBe(false);
  });

  it('mounts when first visible, shows after load, hides under overlays, moves only on change', async () => {
    const calls: string[] = [];
    let onLoad!: () => void;
    const cmds = {
      mount: vi.fn(async (_u: string, b: { x: number }, l: () => void) => {
        calls.push(`mount ${b.x}`);
        onLoad = l;
        return 'dashboard-link-1';
      }),
      update: vi.fn(async (_l: string, b: { x: number }, v: boolean) => void calls.push(`update ${b.x} ${v}`)),
      unmount: vi.fn(async (l: string) => void calls.push(`unmount ${l}`)),
    };
    const view = new NativeLinkView('https://claude.ai/x', cmds, () => {});
    view.tick(frame({ overlayOpen: true }));
    expect(calls).toEqual([]); // never created under a menu or dialog
    view.tick(frame());
    view.tick(frame()); // in flight: nothing more
    await flush();
    view.tick(frame());
    await flush();
    view.tick(frame());
    onLoad();
    view.tick(frame());
    await flush();
    view.tick(frame({ overlayOpen: true }));
    await flush();
    view.tick(frame({ overlayOpen: true }));
    view.tick(frame({ rect: { left: 120, top: 50, right: 700, bottom: 450 } }));
    await flush();
    view.close();
    expect(calls).toEqual(['mount 100', 'update 100 false', 'update 100 true', 'update 100 false', 'update 120 true', 'unmount dashboard-link-1']);
  });

  it('stops after a failure', async () => {
    const cmds = { mount: vi.fn(async () => Promise.reject(new Error('Invalid dashboard viewer'))), update: vi.fn(), unmount: vi.fn() };
    const view = new NativeLinkView('https://claude.ai/x', cmds as never, () => {});
    view.tick(frame());
    await flush();
    view.tick(frame({ rect: { left: 1, top: 1, right: 500, bottom: 500 } }));
    expect(view.failed).toBe('Invalid dashboard viewer');
    expect(cmds.mount).toHaveBeenCalledTimes(1);
  });
});
