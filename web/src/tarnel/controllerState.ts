// The workspace screen's state, one hook per concern: the signed-in identity
// the workspace follows, the run, the dialogs, the project's files and their
// binding, the tools mode and the window-wide keys.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { useAppStore } from '../store';
import { identityKey as identityKeyOf, type Identity, type TarnelProject } from './records';
import { startSyncBackground, type FilesState } from './projectFiles';
import { SETTINGS_EVENT } from './projectSync';
import type { ShareKind, ShareModel } from './share';
import type { ToolsMode } from './texts';
import { useTarnelRun } from './useRun';
import type { TarnelWorkspace } from './workspace';
import { filesDeps, filesOf, shareModel, syncRegistry, workspaceOf } from './services';

const REFRESH_MS = 10_000;

/** The store's user, active (else first) organisation and server, and the key that names them. */
export function useIdentity(): { identity: Identity | null; key: string | null } {
  const session = useAppStore((s) => s.session);
  const orgs = useAppStore((s) => s.organizations);
  const serverUrl = useAppStore((s) => s.serverUrl);
  const userId = typeof session?.user?.id === 'string' ? session.user.id : null;
  const orgId = session?.activeOrganizationId ?? orgs[0]?.id ?? null;
  const identity = useMemo(
    () => (userId && orgId && serverUrl ? { organizationId: orgId, userId, serverUrl } : null),
    [userId, orgId, serverUrl],
  );
  return { identity, key: identity ? JSON.stringify([identity.organizationId, identity.userId, identity.serverUrl]) : null };
}

export function useWorkspace() {
  const ws = workspaceOf();
  const st = useSyncExternalStore((l) => ws.subscribe(l), ws.getState);
  return { ws, st };
}

/** The workspace follows the identity and refreshes every few seconds and on focus, never while a run goes. */
export function useFollowIdentity(ws: TarnelWorkspace, identity: Identity | null, key: string | null, runGoing: boolean) {
  useEffect(() => {
    void ws.setIdentity(identity).catch(() => {});
  }, [key]);
  const running = useRef(false);
  running.current = runGoing;
  useEffect(() => {
    if (!identity) return;
    const tick = () => void (running.current || ws.refresh().catch(() => {}));
    const timer = setInterval(tick, REFRESH_MS);
    window.addEventListener('focus', tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', tick);
    };
  }, [key]);
}

/** The run of the open chat; files it changed are read again. */
export function useRuns(ws: TarnelWorkspace, key: string | null) {
  const [filesTick, setFilesTick] = useState(0);
  const run = useTarnelRun(ws, key, () => {
    setFilesTick((n) => n + 1);
    void filesOf().refresh();
  });
  return { run, filesTick };
}

/** The share and account dialogs; both close when the identity changes. */
export function useDialogs(identity: Identity | null, key: string | null, o: { projectId: string | null; selectProject(id: string): Promise<void> }) {
  const [share, setShare] = useState<{ model: ShareModel; title: string } | null>(null);
  const [account, setAccount] = useState(false);
  const closeShare = () => setShare((cur) => (cur?.model.close(), null));
  useEffect(() => {
    closeShare();
    setAccount(false);
  }, [key]);
  const openShare = (kind: ShareKind, id: string, title: string) => {
    if (!identity) return;
    const model = shareModel(identity, kind, id);
    closeShare();
    setShare({ model, title });
    void model.open(async () => {
      if (kind !== 'project' || o.projectId === id) return;
      await o.selectProject(id);
    });
  };
  return { share, closeShare, openShare, account, openAccount: () => setAccount(true), closeAccount: () => setAccount(false) };
}

/** The selected project's local files: its binding, and the enabled projects' sync in the background while online. */
export function useProjectFiles(identity: Identity | null, key: string | null, project: TarnelProject | null, st: ReturnType<TarnelWorkspace['getState']>) {
  const pf = filesOf();
  const fst = useSyncExternalStore((l) => pf.subscribe(l), pf.getState);
  useEffect(() => {
    pf.setTarget(identity, project);
  }, [key, project?.id, project?.organizationId, project?.permission]);
  // The enabled projects stay in step while the team server answers.
  const [settingsTick, setSettingsTick] = useState(0);
  useEffect(() => {
    const bump = () => setSettingsTick((n) => n + 1);
    window.addEventListener(SETTINGS_EVENT, bump);
    return () => window.removeEventListener(SETTINGS_EVENT, bump);
  }, []);
  const listed = st.projects.map((p) => `${p.id}:${p.permission}`).join(',');
  const online = st.connected && st.loaded;
  useEffect(() => {
    if (!identity || !online || st.identityKey !== (identity && identityKeyOf(identity))) return;
    return startSyncBackground(filesDeps, syncRegistry, identity, st.projects);
  }, [key, online, listed, settingsTick]);
  return { pf, fst, binding: fst.binding };
}

/** Chat or tools: back to chat whenever the identity, the project or its folder changes. */
export function useToolsMode(key: string | null, projectId: string | null, binding: FilesState['binding']) {
  const [toolsMode, setToolsMode] = useState<ToolsMode>('chat');
  useEffect(() => setToolsMode('chat'), [key, projectId, binding?.projectId, binding?.root, binding?.generation]);
  return [toolsMode, setToolsMode] as const;
}

/** Typing in a field keeps the window-wide shortcuts away. */
export function typingIn(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName) || el.isContentEditable;
}
export function shortcutOf(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'target'>): 'new' | 'quill' | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || typingIn(e.target)) return null;
  const k = e.key.toLowerCase();
  return k === 'n' ? 'new' : k === 'k' ? 'quill' : null;
}

/**
 * Registered once and ahead of the notes view's own keys: a listener swapped
 * during a re-render would miss the key that caused it.
 */
export function useShortcuts(root: RefObject<HTMLElement | null>, handlers: { onShowQuill(): void; newTask(): Promise<void> }) {
  const keys = useRef(handlers);
  keys.current = handlers;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!root.current?.getClientRects().length) return;
      const s = shortcutOf(e);
      if (!s) return;
      e.preventDefault();
      if (s === 'quill') keys.current.onShowQuill();
      else void keys.current.newTask();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
}
