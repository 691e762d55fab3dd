// The screen's run controller on the real commands.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import * as c from '../ipc';
import type { CompletionEvent, CompletionRequest } from '../ipc';
import { RunController } from './run';
import { T } from './texts';
import type { TarnelWorkspace } from './workspace';

export function useTarnelRun(ws: TarnelWorkspace, identityKey: string | null, onFilesChanged: (projectId: string) => void) {
  const key = useRef(identityKey);
  key.current = identityKey;
  const changed = useRef(onFilesChanged);
  changed.current = onFilesChanged;
  const [rc] = useState(() => {
    let startedIn: string | null = null;
    const ctl = new RunController({
      subscribe: (cb) => c.onTarnelEngineEvent(cb),
      start: c.tarnelEngineStart,
      reply: c.tarnelEngineReply,
      stopEngine: c.tarnelEngineStop,
      complete: (req, onDelta) => c.withChannel<CompletionEvent, Awaited<ReturnType<typeof c.tarnelComplete>>>(onDelta, (ch) => c.tarnelComplete(req as unknown as CompletionRequest, ch)),
      cancelCompletion: c.tarnelCancelCompletion,
      startTools: c.tarnelStartTools,
      stopTools: c.tarnelStopTools,
      readTool: (run, name, args) => c.tarnelReadTool(run, name as 'read_file', args),
      prepareTool: (run, name, args) => c.tarnelPrepareTool(run, name, args as { path: string; content: string }),
      approveTool: c.tarnelApproveTool,
      denyTool: c.tarnelDenyTool,
      checkSession: () => {
        startedIn ??= key.current;
        if (!key.current || key.current !== startedIn) throw new Error(T.sessionChanged);
      },
      assertEditable: (id) => ws.assertEditable(id),
      save: (id, messages, model) => ws.saveMessages(id, messages, model),
      filesChanged: (p) => changed.current(p),
    });
    // A run belongs to the session it started in.
    const send = ctl.send.bind(ctl);
    ctl.send = (text, ctx) => {
      startedIn = key.current;
      return send(text, ctx);
    };
    return ctl;
  });
  const [terminal, setTerminal] = useState(false);
  useEffect(() => {
    c.tarnelCapabilities().then((cap) => setTerminal(!!cap?.terminal), () => setTerminal(false));
  }, []);
  useEffect(() => () => void rc.stop(), []);
  useEffect(() => void rc.stop(), [identityKey]);
  const state = useSyncExternalStore((l) => rc.subscribe(l), () => rc.state);
  useSyncExternalStore((l) => rc.subscribe(l), () => rc.liveMessages);
  return { rc, state, terminal };
}
