// The agent workspace screen: sidebar of projects and chats, the open chat
// and its composer, status bars and the recovery offer.
import {
  Suspense, lazy, useEffect, useMemo, useRef, useState, useSyncExternalStore, type FormEvent,
  type KeyboardEvent as ReactKeyboardEvent,
} from 'react';
import { createPortal } from 'react-dom';
import { useAppStore } from '../store';
import { apiClient } from '../server';
import { TarnelRestClient, displayError } from './rest';
import { backendCache } from './cache';
import { TarnelWorkspace } from './workspace';
import { Markdown, StreamingMarkdown } from './markdown';
import { canEdit, identityKey as identityKeyOf, type ChatMessage, type Identity, type TarnelChat, type TarnelProject } from './records';
import { useTarnelRun } from './useRun';
import { RT, type RunController, type RunState } from './run';
import { approvalFolder } from './toolCalls';
import {
  PT, modelOf, offeredModels, profileBadge, profileOf, providerError, readPreferences, reconcilePreferences,
  withModel, writePreferences, type ProviderPreferences,
} from './providers';
import * as ipc from '../ipc';
import type { ModelInfo, ProviderProfile } from '../ipc';
import { fileSize } from './format';
import { ProvidersDialog } from './ProvidersDialog';
import { ProjectFiles, SyncRegistry, startSyncBackground, type FilesDeps, type FilesState } from './projectFiles';
import { SETTINGS_EVENT } from './projectSync';
import { ConflictDialog, ConsentDialog, FileEditor } from './FileDialogs';
import { ShareDialog } from './ShareDialog';
import { ShareModel, type ShareKind } from './share';
import { T, TM, type ToolsMode } from './texts';
import './tarnel.css';

export const REFRESH_MS = 10_000;
const PERM_LABEL = { owner: 'Eigentümer', edit: 'Bearbeiten', view: 'Lesen' } as const;
const isMac = () => /Mac/i.test(navigator.platform);
const AccountSettings = lazy(() => import('../settings/AccountSettings'));

let shared: TarnelWorkspace | null = null;
let rest: TarnelRestClient | null = null;
const restOf = () => (rest ??= new TarnelRestClient({ getBaseUrl: () => apiClient().getBaseUrl(), getToken: () => apiClient().getToken() }));
const workspaceOf = () => (shared ??= new TarnelWorkspace(restOf(), backendCache));

/** The identity the store holds right now: its user, active (else first) organisation and server. */
function identityNow(): Identity | null {
  const { session, organizations, serverUrl } = useAppStore.getState();
  const userId = typeof session?.user?.id === 'string' ? session.user.id : null;
  const orgId = session?.activeOrganizationId ?? organizations[0]?.id ?? null;
  return userId && orgId && serverUrl ? { organizationId: orgId, userId, serverUrl } : null;
}
/** A share dialog's session check: the identity it opened for, still signed in. */
function shareModel(identity: Identity, kind: ShareKind, id: string): ShareModel {
  const key = identityKeyOf(identity);
  return new ShareModel({
    checkSession: () => {
      const now = identityNow();
      if (!now || identityKeyOf(now) !== key || !apiClient().getToken()) throw new Error(T.sessionChanged);
    },
    grants: (t, rid) => restOf().grants(t, rid),
    members: (org) => apiClient().listMembers(org),
    grant: (t, rid, user, perm) => restOf().grant(t, rid, user, perm),
    revoke: (g) => restOf().revoke(g),
  }, kind, id, identity.organizationId);
}
const filesDeps: FilesDeps = {
  session: () => ({ identity: identityNow(), token: apiClient().getToken() }),
  project: (id) => restOf().project(id),
  serverFiles: (id) => restOf().files(id),
  getBinding: ipc.tarnelGetBinding,
  bind: ipc.tarnelBindProject,
  localTree: ipc.tarnelLocalTree,
  readFile: ipc.tarnelReadFile,
  writeFile: ipc.tarnelWriteFile,
  sync: (id, url, token, onProgress, readOnly) => ipc.withChannel(onProgress, (ch) => ipc.tarnelSyncProject(id, url, token, ch, readOnly)),
  cancelSync: ipc.tarnelCancelSyncProject,
  resolve: ipc.tarnelResolveProjectConflict,
  watch: ipc.tarnelWatchProject,
  unwatch: ipc.tarnelUnwatchProject,
  unwatchAll: ipc.tarnelUnwatchAllProjects,
  onFilesChanged: ipc.onTarnelProjectFilesChanged,
};
const syncRegistry = new SyncRegistry();
let files: ProjectFiles | null = null;
const filesOf = () => (files ??= new ProjectFiles(filesDeps, syncRegistry));

/** The project a run may use tools in: the bound one, only in the tools mode and for its own chats. */
export function toolsProject(mode: ToolsMode, boundProjectId: string | null, chatProjectId: string | null): string | null {
  return mode === 'tools' && boundProjectId && chatProjectId === boundProjectId ? boundProjectId : null;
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

const initials = (name: string | undefined) =>
  (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0]!.toUpperCase()).join('');
const timeOf = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : new Intl.DateTimeFormat('de-DE', { hour: '2-digit', minute: '2-digit' }).format(d);
};

function useIdentity(): Identity | null {
  const session = useAppStore((s) => s.session);
  const orgs = useAppStore((s) => s.organizations);
  const serverUrl = useAppStore((s) => s.serverUrl);
  const userId = typeof session?.user?.id === 'string' ? session.user.id : null;
  const orgId = session?.activeOrganizationId ?? orgs[0]?.id ?? null;
  return useMemo(
    () => (userId && orgId && serverUrl ? { organizationId: orgId, userId, serverUrl } : null),
    [userId, orgId, serverUrl],
  );
}

export default function TarnelController({ onShowQuill }: { onShowQuill: () => void }) {
  const ws = workspaceOf();
  const st = useSyncExternalStore((l) => ws.subscribe(l), ws.getState);
  const identity = useIdentity();
  const authStatus = useAppStore((s) => s.authStatus);
  const session = useAppStore((s) => s.session);
  const setAuthPrompt = useAppStore((s) => s.setAuthPrompt);
  const [busy, setBusy] = useState(false);
  const key = identity ? JSON.stringify([identity.organizationId, identity.userId, identity.serverUrl]) : null;
  const [filesTick, setFilesTick] = useState(0);
  const pf = filesOf();
  const fst = useSyncExternalStore((l) => pf.subscribe(l), pf.getState);
  const binding = fst.binding;
  const run = useTarnelRun(ws, key, () => {
    setFilesTick((n) => n + 1);
    void pf.refresh();
  });
  const [showFiles, setShowFiles] = useState(true);
  const [share, setShare] = useState<{ model: ShareModel; title: string } | null>(null);
  const [account, setAccount] = useState(false);
  const [toolsMode, setToolsMode] = useState<ToolsMode>('chat');
  const closeShare = () => setShare((cur) => (cur?.model.close(), null));

  useEffect(() => {
    void ws.setIdentity(identity).catch(() => {});
    closeShare();
    setAccount(false);
    setToolsMode('chat');
  }, [key]);
  const running = useRef(false);
  running.current = run.state.running;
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

  const selectedProject: TarnelProject | null =
    st.projects.find((p) => p.id === (st.activeChat?.projectId ?? st.activeProjectId)) ?? null;
  const projectId = selectedProject?.id ?? null;
  useEffect(() => setToolsMode('chat'), [projectId, binding?.projectId, binding?.root, binding?.generation]);
  useEffect(() => {
    pf.setTarget(identity, selectedProject);
  }, [key, projectId, selectedProject?.organizationId, selectedProject?.permission]);
  const bind = () => void act(async () => {
    await run.rc.stop();
    await pf.bind();
  });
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
  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (err) {
      ws.setError(displayError(err));
    }
  };
  const openShare = (kind: ShareKind, id: string, title: string) => {
    if (!identity) return;
    const model = shareModel(identity, kind, id);
    closeShare();
    setShare({ model, title });
    void model.open(async () => {
      if (kind !== 'project' || projectId === id) return;
      await run.rc.stop();
      ws.selectProject(id);
    });
  };
  const newTask = () => act(async () => {
    await run.rc.stop();
    await (selectedProject && canEdit(selectedProject.permission) ? ws.createChat(selectedProject.id) : ws.createChat());
  });

  // Registered once and ahead of the notes view's own keys: a listener swapped
  // during a re-render would miss the key that caused it.
  const root = useRef<HTMLDivElement>(null);
  const keys = useRef({ onShowQuill, newTask });
  keys.current = { onShowQuill, newTask };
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

  const mod = isMac() ? '⌘' : 'Ctrl';
  const userName = typeof session?.user?.name === 'string' ? session.user.name : '';
  const userLabel = userName || (typeof session?.user?.email === 'string' ? session.user.email : '') || 'Mein Konto';
  const readOnly = !identity || !st.loaded || !st.connected || st.activeChat?.permission === 'view';

  // A run's failure belongs to its chat; the person's own stop is no failure.
  const runError = run.rc.error && run.rc.errorChatId === st.activeChat?.id && run.rc.error !== st.error ? run.rc.error : null;
  const shared_ = st.chats.filter((c) => !c.projectId || !st.projects.some((p) => p.id === c.projectId));
  return (
    <div className="tarnel" data-theme="dark" ref={root}>
      <aside className="tarnel-sidebar">
        <div className="tarnel-brand"><span className="tarnel-mark">O</span><strong>ORLA Quill</strong><span>Team</span></div>
        <button type="button" className="tarnel-btn" onClick={() => void newTask()} disabled={!identity}>Neue Aufgabe <kbd>{mod} N</kbd></button>
        <button type="button" className="tarnel-btn" onClick={onShowQuill}>Quill durchsuchen <kbd>{mod} K</kbd></button>
        <ProjectList ws={ws} projects={st.projects} chats={st.chats} activeChatId={st.activeChatId}
          activeProjectId={selectedProject?.id ?? null} act={act} disabled={!identity} onShare={openShare} stop={() => run.rc.stop()} />
        {shared_.length > 0 && (
          <section className="tarnel-section">
            <h2>Geteilt mit mir</h2>
            {shared_.map((c) => <ChatRow key={c.id} chat={c} active={c.id === st.activeChatId} ws={ws} act={act} onShare={openShare} stop={() => run.rc.stop()} />)}
          </section>
        )}
        <footer className="tarnel-foot">
          <button type="button" className="tarnel-folder" title="Lokalen Arbeitsordner verbinden" disabled={!selectedProject} onClick={bind}>
            {binding ? <><strong>Arbeitsordner</strong><span className="tarnel-path">{binding.root}</span></>
              : <><strong>Ordner verbinden</strong><span>Lokale Dateien für Tools</span></>}
          </button>
          <button type="button" className="tarnel-account" title={TM.myAccount} disabled={!identity} onClick={() => setAccount(true)}>
            <span className="tarnel-avatar">{initials(userName).slice(0, 2) || 'O'}</span>
            <span className="tarnel-account-text"><strong>{userLabel}</strong><small>{TM.myAccount}</small></span>
          </button>
        </footer>
      </aside>
      <main className="tarnel-main">
        <header className="tarnel-top">
          <span className="tarnel-kicker">{selectedProject?.title ?? st.activeChat?.projectTitle ?? (st.activeChat ? 'Geteilter Chat' : 'ORLA Quill')}</span>
          <h1>{st.activeChat?.title || selectedProject?.title || 'ORLA Quill'}</h1>
          {selectedProject && canEdit(selectedProject.permission) && (
            <button type="button" className="tarnel-btn" onClick={() => openShare('project', selectedProject.id, selectedProject.title)}>Projekt teilen</button>
          )}
          {st.activeChat && canEdit(st.activeChat.permission) && (
            <button type="button" className="tarnel-btn" onClick={() => openShare('chat', st.activeChat!.id, st.activeChat!.title || 'Neuer Chat')}>Chat teilen</button>
          )}
          <button type="button" className="tarnel-btn" title="Dateibereich umschalten" aria-pressed={showFiles} onClick={() => setShowFiles((v) => !v)}>Dateien</button>
        </header>
        <ChatPane st={st} rc={run.rc} runState={run.state} />
        {st.error && <div role="alert" className="tarnel-alert">{st.error}</div>}
        {runError && (run.rc.stoppedByUser
          ? <p role="status" className="tarnel-notice tarnel-stopped">{runError}</p>
          : <div role="alert" className="tarnel-alert">{runError}</div>)}
        {run.state.approval && <ApprovalDialog rc={run.rc} approval={run.state.approval} root={binding?.root ?? null}
          editable={canEdit(st.activeChat?.permission)} />}
        <Composer ws={ws} chat={st.activeChat} readOnly={readOnly} busy={busy} setBusy={setBusy} rc={run.rc} runState={run.state}
          online={st.connected && st.loaded} boundProjectId={binding?.projectId ?? null} terminal={run.terminal} filesTick={filesTick}
          toolsMode={toolsMode} setToolsMode={setToolsMode} />
        <StatusBars identity={identity} authStatus={authStatus} connected={st.connected}
          onSignIn={() => setAuthPrompt('sign-in')} recovery={!!st.recovery} onRecover={() => act(() => ws.recover())}
          files={fst} pf={pf} act={act} onAccount={() => setAccount(true)} />
      </main>
      {showFiles && <FilesPane project={selectedProject} fst={fst} pf={pf} onBind={bind} act={act} />}
      {fst.consentOpen && fst.binding && <ConsentDialog pf={pf} fst={fst} viewOnly={selectedProject?.permission === 'view'} />}
      {fst.conflicts && <ConflictDialog pf={pf} snap={fst.conflicts} />}
      {fst.editor && <FileEditor pf={pf} editor={fst.editor}
        readOnly={!online || selectedProject?.permission === 'view' || run.state.running} />}
      {share && identity && <ShareDialog model={share.model} title={share.title} selfId={identity.userId} onClose={closeShare}
        files={share.model.kind !== 'project' ? null : {
          selected: projectId === share.model.resourceId,
          root: binding && binding.projectId === share.model.resourceId ? binding.root : null,
          enabled: fst.enabled,
          count: binding ? fst.files.length : null,
          setEnabled: (on) => pf.setSharingEnabled(on),
        }} />}
      {account && identity && (
        <Suspense fallback={<div className="tarnel-overlay"><p role="status" className="tarnel-dialog">{TM.accountLoading}</p></div>}>
          {/* Outside the workspace's dark theme: the settings page brings its own. */}
          {createPortal(<AccountSettings onClose={() => setAccount(false)} />, document.body)}
        </Suspense>
      )}
    </div>
  );
}

type Act = (fn: () => Promise<unknown>) => Promise<void>;
type OnShare = (kind: ShareKind, id: string, title: string) => void;

/** An item's actions behind one button; a choice closes the menu. */
function ItemMenu({ label, items }: { label: string; items: [string, () => void][] }) {
  const [open, setOpen] = useState(false);
  const wrap = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => !wrap.current?.contains(e.target as Node) && setOpen(false);
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  return (
    <span className="tarnel-menu-wrap" ref={wrap} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
      <button type="button" className="tarnel-icon" aria-label={label} title={label} aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((v) => !v)}>⋯</button>
      {open && (
        <span role="menu" aria-label={label} className="tarnel-menu">
          {items.map(([text, fn]) => (
            <button key={text} type="button" role="menuitem" onClick={() => { setOpen(false); fn(); }}>{text}</button>
          ))}
        </span>
      )}
    </span>
  );
}

/** Inline renaming; Escape gives up. */
function RenameField({ value, label, onDone, onSave }: { value: string; label: string; onDone(): void; onSave(title: string): Promise<void> }) {
  const [text, setText] = useState(value);
  return (
    <form onSubmit={(e) => { e.preventDefault(); void onSave(text).then(onDone); }}>
      <input autoFocus aria-label={label} value={text} onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => { if (e.key === 'Escape') onDone(); }} />
    </form>
  );
}

function ProjectList(props: {
  ws: TarnelWorkspace; projects: TarnelProject[]; chats: TarnelChat[]; activeChatId: string | null; activeProjectId: string | null;
  act: Act; disabled: boolean; onShare: OnShare; stop(): Promise<void>;
}) {
  const [adding, setAdding] = useState(false);
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void props.act(async () => {
      await props.ws.createProject(name);
      setAdding(false);
      setName('');
    });
  };
  const { ws, act, stop } = props;
  return (
    <section className="tarnel-section">
      <div className="tarnel-section-head">
        <h2>Projekte</h2>
        <button type="button" className="tarnel-icon" aria-label="Projekt hinzufügen" title="Projekt hinzufügen"
          disabled={props.disabled} onClick={() => setAdding(true)}>+</button>
      </div>
      {adding && (
        <form onSubmit={submit}>
          <input autoFocus placeholder="Projektname" aria-label="Projektname" value={name} onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Escape') setAdding(false); }} />
        </form>
      )}
      {props.projects.length === 0 && <p className="tarnel-muted">Noch keine Projekte</p>}
      {props.projects.map((p) => {
        const chats = props.chats.filter((c) => c.projectId === p.id);
        const selected = p.id === props.activeProjectId;
        const expanded = selected || !!open[p.id];
        const newChat = () => void act(async () => { await stop(); await ws.createChat(p.id); });
        return (
          <div key={p.id} className={`tarnel-project${selected ? ' is-active' : ''}`}>
            <div className="tarnel-row">
              <button type="button" className="tarnel-icon" aria-label={`${p.title} ${expanded ? 'zuklappen' : 'aufklappen'}`}
                aria-expanded={expanded} onClick={() => setOpen((o) => ({ ...o, [p.id]: !expanded }))}>{expanded ? '▾' : '▸'}</button>
              {renaming === p.id
                ? <RenameField value={p.title} label="Projektname" onDone={() => setRenaming(null)} onSave={(t) => act(() => ws.renameProject(p.id, t))} />
                : <button type="button" className="tarnel-link" onClick={() => void act(async () => { await stop(); ws.selectProject(p.id); })}>{p.title}</button>}
              <span className="tarnel-badge">{PERM_LABEL[p.permission]}</span>
              {canEdit(p.permission) && (
                <button type="button" className="tarnel-icon" aria-label="Neuer Chat" title="Neuer Chat" onClick={newChat}>+</button>
              )}
              {p.permission !== 'view' && (
                <ItemMenu label="Projektaktionen" items={[
                  ['Neuer Chat', newChat],
                  ['Umbenennen', () => setRenaming(p.id)],
                  ['Projekt teilen', () => props.onShare('project', p.id, p.title)],
                  ['Archivieren', () => void act(async () => { await stop(); await ws.archiveProject(p.id); })],
                ]} />
              )}
            </div>
            {expanded && (chats.length === 0
              ? <p className="tarnel-muted">Noch keine Chats</p>
              : chats.map((c) => <ChatRow key={c.id} chat={c} active={c.id === props.activeChatId} ws={ws} act={act} onShare={props.onShare} stop={stop} />))}
          </div>
        );
      })}
    </section>
  );
}

function ChatRow({ chat, active, ws, act, onShare, stop }: {
  chat: TarnelChat; active: boolean; ws: TarnelWorkspace; act: Act; onShare: OnShare; stop(): Promise<void>;
}) {
  const [renaming, setRenaming] = useState(false);
  const title = chat.title || 'Neuer Chat';
  return (
    <div className="tarnel-row tarnel-chatrow">
      {renaming
        ? <RenameField value={chat.title} label="Chatname" onDone={() => setRenaming(false)} onSave={(t) => act(() => ws.renameChat(chat.id, t))} />
        : <button type="button" className={`tarnel-chat${active ? ' is-active' : ''}`} aria-current={active || undefined}
          onClick={() => void act(async () => { await stop(); await ws.selectChat(chat.id); })}>{title}</button>}
      {chat.permission !== 'view' && (
        <ItemMenu label="Chataktionen" items={[
          ['Umbenennen', () => setRenaming(true)],
          ['Chat teilen', () => onShare('chat', chat.id, title)],
          ['Archivieren', () => void act(async () => { await stop(); await ws.archiveChat(chat.id); })],
        ]} />
      )}
    </div>
  );
}

function ChatPane({ st, rc, runState }: { st: ReturnType<TarnelWorkspace['getState']>; rc: RunController; runState: RunState }) {
  const box = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const live = !!st.activeChat && rc.runChatId === st.activeChat.id;
  const source = live ? rc.liveMessages : st.activeChat?.messages;
  const messages = useMemo(() => (source ?? []).filter((m) => m.role !== 'system'), [source]);
  const streaming = useOncePerFrame(live ? runState.partialText : '');
  const streamed = <StreamingMarkdown text={streaming} />;
  const shown = useMemo(() => messages.map((m) => <Message key={m.id} m={m} stopped={rc.stoppedIds.has(m.id)} />), [messages]);
  useEffect(() => {
    const el = box.current;
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [messages.length, st.activeChat, streaming]);
  const onScroll = () => {
    const el = box.current;
    if (el) follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 80;
  };
  if (st.loading && !st.loaded) return <div className="tarnel-chatpane"><p className="tarnel-muted">Chats werden geladen …</p></div>;
  if (!st.activeChat) {
    return (
      <div className="tarnel-chatpane tarnel-empty">
        <h2>Womit möchtest du anfangen?</h2>
        <p>Wähle ein Projekt oder erstelle eine neue Aufgabe.</p>
      </div>
    );
  }
  return (
    <div className="tarnel-chatpane" ref={box} onScroll={onScroll}>
      {messages.length === 0 && (
        <div className="tarnel-empty">
          <h2>{st.activeChat.title || 'Neue Aufgabe'}</h2>
          <p>Frage etwas zu deinem Projekt oder arbeite mit Dateien aus dem verbundenen Ordner.</p>
        </div>
      )}
      {shown}
      {streaming && (
        <article className="tarnel-msg tarnel-assistant tarnel-streaming" data-role="assistant" aria-live="polite">
          <header><strong>Assistent</strong></header>
          {streamed}
        </article>
      )}
      {live && runState.activity && <p className="tarnel-muted tarnel-activity">{runState.activity}</p>}
    </div>
  );
}

/** A fast-changing text, taken over at most once per frame: deltas arrive far more often than frames. */
function useOncePerFrame(text: string): string {
  const [shown, setShown] = useState(text);
  const latest = useRef(text);
  latest.current = text;
  const pending = useRef(0);
  useEffect(() => {
    if (!text) {
      cancelAnimationFrame(pending.current);
      pending.current = 0;
      setShown('');
    } else if (!pending.current) {
      pending.current = requestAnimationFrame(() => {
        pending.current = 0;
        setShown(latest.current);
      });
    }
  }, [text]);
  useEffect(() => () => cancelAnimationFrame(pending.current), []);
  return shown;
}

function Message({ m, stopped }: { m: ChatMessage; stopped: boolean }) {
  if (m.role === 'tool') {
    return (
      <details className="tarnel-msg tarnel-tool">
        <summary>Werkzeugausgabe <span>Details</span></summary>
        <pre>{m.content}</pre>
      </details>
    );
  }
  const who = m.role === 'user' ? 'Du' : 'Assistent';
  return (
    <article className={`tarnel-msg tarnel-${m.role}${stopped ? ' is-stopped' : ''}`} data-role={m.role}>
      <header><strong>{who}</strong> <time>{timeOf(m.createdAt)}</time>{stopped && <span className="tarnel-badge"> · {RT.stoppedMark}</span>}</header>
      {m.role === 'assistant' ? <Markdown text={m.content} /> : <p className="tarnel-text">{m.content}</p>}
      {(m.tool_calls ?? []).map((c) => (
        <div key={c.id} className="tarnel-card"><strong>{c.function.name || 'Werkzeugaufruf'}</strong><pre>{c.function.arguments}</pre></div>
      ))}
    </article>
  );
}

function Composer(props: {
  ws: TarnelWorkspace; chat: TarnelChat | null; readOnly: boolean; busy: boolean; setBusy(b: boolean): void;
  rc: RunController; runState: RunState; online: boolean; boundProjectId: string | null; terminal: boolean; filesTick: number;
  toolsMode: ToolsMode; setToolsMode(m: ToolsMode): void;
}) {
  const choice = useProviderChoice();
  const [providers, setProviders] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const chatId = props.chat?.id ?? null;
  useEffect(() => {
    setText('');
    setError(null);
  }, [chatId]);
  const send = async () => {
    const sent = text;
    if (!props.chat || props.readOnly || props.busy || !sent.trim()) return;
    props.setBusy(true);
    setError(null);
    try {
      const chat = props.chat;
      const run = props.rc.send(sent, {
        chatId: chat.id, messages: chat.messages ?? null, online: props.online,
        profile: choice.profile, profileKnown: !!choice.profile && choice.profiles.some((p) => p.id === choice.profile!.id),
        model: choice.model, boundProjectId: toolsProject(props.toolsMode, props.boundProjectId, chat.projectId),
        terminal: props.terminal,
      });
      setText((t) => (t === sent ? '' : t));
      props.setBusy(false);
      await run;
    } catch (err) {
      const m = err instanceof Error ? err.message.slice(0, 500) : '';
      // A failed run shows its text once, above the composer.
      if (!m || m !== props.rc.error) setError(m || 'Die Nachricht konnte nicht gesendet werden.');
    } finally {
      props.setBusy(false);
    }
  };
  const onKey = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };
  return (
    <div className="tarnel-composer">
      {props.chat && !props.boundProjectId && <p className="tarnel-notice">Ein lokaler Ordner ist nicht verbunden. Dateiwerkzeuge sind erst danach verfügbar.</p>}
      {props.chat && props.chat.permission === 'view' && <p className="tarnel-notice">Dieser Chat ist schreibgeschützt.</p>}
      {error && <div role="alert" className="tarnel-alert">{error}</div>}
      {choice.error && <div role="alert" className="tarnel-alert">{choice.error}</div>}
      <textarea aria-label="Nachricht an den Assistenten" value={text} onChange={(e) => setText(e.target.value)} onKeyDown={onKey}
        placeholder={props.chat ? 'Nachricht an ORLA Quill …' : 'Wähle zuerst einen Chat …'} disabled={!props.chat} />
      <div className="tarnel-toolbar">
        {props.boundProjectId && (
          <select aria-label={TM.label} value={props.toolsMode} onChange={(e) => props.setToolsMode(e.target.value as ToolsMode)}
            disabled={props.runState.running || props.readOnly}>
            <option value="chat">{TM.chat}</option>
            <option value="tools">{TM.tools}</option>
          </select>
        )}
        <select aria-label="KI-Anbieter" value={choice.profile?.id ?? ''} onChange={(e) => choice.pickProfile(e.target.value)}>
          <option value="">Anbieter wählen</option>
          {choice.profiles.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
        <select aria-label="Modell" value={choice.model ?? ''} onChange={(e) => choice.pickModel(e.target.value)} disabled={!choice.profile}>
          <option value="">{choice.models.length ? 'Modell wählen' : 'Keine Modelle geladen'}</option>
          {choice.models.map((m) => <option key={m.id} value={m.id}>{m.name || m.id}</option>)}
        </select>
        {choice.profile && <span className="tarnel-badge tarnel-kind">{profileBadge(choice.profile)}</span>}
        <button type="button" className="tarnel-btn" onClick={() => setProviders(true)}>Modelle und Anbieter verwalten</button>
        <span className="tarnel-muted tarnel-hint">Enter zum Senden · Shift+Enter für eine neue Zeile</span>
        {providers && <ProvidersDialog onClose={() => { setProviders(false); void choice.refresh(); }} onSaved={choice.adopt} />}
        {props.runState.running && <span role="status" className="tarnel-sr">Antwort mit {choice.profile?.name ?? 'dem Anbieter'} läuft</span>}
        {props.runState.running
          ? <button type="button" className="tarnel-btn" onClick={() => void props.rc.stop()}>Antwort stoppen</button>
          : <button type="button" className="tarnel-btn tarnel-primary" onClick={() => void send()}
            disabled={!props.chat || props.readOnly || props.busy || !text.trim()}>Nachricht senden</button>}
      </div>
    </div>
  );
}

function StatusBars(props: {
  identity: Identity | null; authStatus: string; connected: boolean; onSignIn(): void; recovery: boolean; onRecover(): void;
  files: FilesState; pf: ProjectFiles; act(fn: () => Promise<unknown>): Promise<void>; onAccount(): void;
}) {
  const f = props.files;
  return (
    <>
      {props.recovery && (
        <div className="tarnel-status tarnel-recovery">
          Ein noch nicht gesicherter Chatentwurf liegt lokal vor.
          <button type="button" className="tarnel-btn" onClick={props.onRecover}>Als neuen privaten Chat sichern</button>
        </div>
      )}
      <div className="tarnel-status">
        {!props.identity ? (
          props.authStatus === 'unknown' ? <span>Anmeldung wird geprüft …</span> : (
            <>
              <span>Melde dich am eigenen Team-Server an, um Projekte und Chats zu öffnen.</span>
              <button type="button" className="tarnel-btn" onClick={props.onSignIn}>Anmelden</button>
            </>
          )
        ) : (
          <>
            <span>{props.connected ? 'Team verbunden' : 'Offline, lokale Ansicht'}</span>
            {f.binding && <span className="tarnel-sync-activity">{f.enabled ? f.status.activity || 'Dateiabgleich aktiv' : 'Dateiabgleich ausgeschaltet'}</span>}
            {f.binding && !!f.status.summary?.conflicts.length && (
              <button type="button" className="tarnel-btn" onClick={() => void props.act(() => props.pf.openConflicts())}>Konflikte ansehen</button>
            )}
            {f.binding && f.enabled && (
              <button type="button" className="tarnel-btn" onClick={() => void props.act(() => props.pf.setSharingEnabled(false))}>Dateiabgleich ausschalten</button>
            )}
            <button type="button" className="tarnel-btn" onClick={props.onAccount}>{TM.accountSettings}</button>
          </>
        )}
      </div>
    </>
  );
}

/** The provider and model the next run uses, remembered across starts; profiles and models are checked. */
function useProviderChoice() {
  const [profiles, setProfiles] = useState<ProviderProfile[]>([]);
  const [lists, setLists] = useState<Record<string, ModelInfo[]>>({});
  const [prefs, setPrefs] = useState(() => readPreferences());
  const [error, setError] = useState<string | null>(null);
  const now = useRef({ prefs, profiles, profileNo: 0, modelNo: 0 });
  now.current.prefs = prefs;
  now.current.profiles = profiles;
  const save = (next: ProviderPreferences) => {
    now.current.prefs = next;
    setPrefs(next);
    writePreferences(next);
  };
  const refreshProfiles = async () => {
    const no = ++now.current.profileNo;
    try {
      const raw: unknown = await ipc.tarnelProfiles();
      if (!Array.isArray(raw)) throw new Error(PT.badProfile);
      const list = raw.map(profileOf);
      if (no !== now.current.profileNo) return;
      now.current.profiles = list;
      setProfiles(list);
      setLists((l) => Object.fromEntries(Object.entries(l).filter(([id]) => list.some((p) => p.id === id))));
      const next = reconcilePreferences(now.current.prefs, list);
      if (JSON.stringify(next) !== JSON.stringify(now.current.prefs)) save(next);
    } catch (err) {
      if (no === now.current.profileNo) setError(providerError(err));
    }
  };
  const refreshModels = async (id = now.current.prefs.selectedProviderId): Promise<ModelInfo[]> => {
    const no = ++now.current.modelNo;
    const selected = now.current.prefs.selectedProviderId;
    if (!id || !now.current.profiles.some((p) => p.id === id)) {
      setError(PT.pickSaved);
      return [];
    }
    const current = () => no === now.current.modelNo && now.current.prefs.selectedProviderId === selected;
    try {
      const raw: unknown = await ipc.tarnelModels(id);
      if (!Array.isArray(raw)) throw new Error(PT.badModel);
      const models = raw.map(modelOf);
      if (current()) setLists((l) => ({ ...l, [id]: models }));
      return models;
    } catch (err) {
      if (current()) {
        setError(providerError(err));
        setLists((l) => ({ ...l, [id]: [] }));
      }
      return [];
    }
  };
  useEffect(() => {
    const reload = () => void refreshProfiles();
    reload();
    window.addEventListener('focus', reload);
    return () => window.removeEventListener('focus', reload);
  }, []);
  const profile = profiles.find((p) => p.id === prefs.selectedProviderId) ?? null;
  useEffect(() => {
    if (profile && !lists[profile.id]) void refreshModels(profile.id);
  }, [profile?.id]);
  const model = profile ? prefs.modelIdsByProfile[profile.id] ?? null : null;
  const loaded = profile ? lists[profile.id] ?? [] : [];
  return {
    profiles, profile, model, error, refresh: refreshProfiles,
    models: offeredModels(loaded, model),
    adopt: (p: ProviderProfile, modelId: string) => {
      save(withModel({ ...now.current.prefs, selectedProviderId: p.id }, p.id, modelId || now.current.prefs.modelIdsByProfile[p.id] || ''));
      setLists((l) => {
        const { [p.id]: _gone, ...rest } = l;
        return rest;
      });
      void refreshProfiles();
    },
    pickProfile: (id: string) => {
      const next = id && now.current.profiles.some((p) => p.id === id) ? id : null;
      setError(null);
      save({ ...now.current.prefs, selectedProviderId: next });
      if (next) void refreshModels(next);
    },
    pickModel: (id: string) => profile && save(withModel(now.current.prefs, profile.id, id)),
  };
}

function ApprovalDialog({ rc, approval, root, editable }: { rc: RunController; approval: NonNullable<RunState['approval']>; root: string | null; editable: boolean }) {
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const act = (fn: () => Promise<void>) => {
    setWorking(true);
    fn().catch((err) => setError((err instanceof Error && err.message) || 'Die Aktion ist fehlgeschlagen.')).finally(() => setWorking(false));
  };
  return (
    <div className="tarnel-overlay">
      <div role="dialog" aria-modal="true" aria-labelledby="tarnel-approval-title" className="tarnel-dialog">
        <h2 id="tarnel-approval-title">Werkzeugfreigabe erforderlich</h2>
        <p>Der Assistent möchte ein Werkzeug ausführen. Prüfe den Aufruf und den Arbeitsordner.</p>
        <dl>
          <dt>Werkzeug</dt><dd>{approval.name}</dd>
          <dd>{approval.description}</dd>
          <dt>Arbeitsordner</dt><dd>{approvalFolder(approval as unknown as { cwd?: unknown })}</dd>
          <dt>Lokaler Ordner</dt><dd>{root ?? 'Nicht verbunden'}</dd>
        </dl>
        <pre>{approval.arguments}</pre>
        {!root && <p className="tarnel-notice">Verbinde zuerst einen lokalen Arbeitsordner. Werkzeugaufrufe bleiben bis dahin gesperrt.</p>}
        {!editable && <p className="tarnel-notice">Du hast für diesen Chat keine Schreibrechte.</p>}
        {error && <div role="alert" className="tarnel-alert">{error}</div>}
        <div className="tarnel-dialog-actions">
          <button type="button" className="tarnel-btn" disabled={working} onClick={() => act(() => rc.deny(approval.id))}>Ablehnen</button>
          {root && editable && (
            <button type="button" className="tarnel-btn tarnel-primary" disabled={working} onClick={() => act(() => rc.approve(approval.id))}>
              {working ? 'Wird verarbeitet …' : 'Werkzeug erlauben'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

const count = (n: number) => new Intl.NumberFormat('de-DE').format(n);
/** The project's local folder: bind it, list what it holds, preview, open and sync it. */
function FilesPane({ project, fst, pf, onBind, act }: {
  project: TarnelProject | null; fst: FilesState; pf: ProjectFiles; onBind(): void; act(fn: () => Promise<unknown>): Promise<void>;
}) {
  if (!project) return null;
  const { binding, files, selectedPath, preview } = fst;
  const picked = files.find((f) => f.path === selectedPath) ?? null;
  return (
    <aside className="tarnel-files" aria-label="Projektdateien">
      {!binding ? (
        <div className="tarnel-empty">
          {fst.fileError && <div role="alert" className="tarnel-alert">{fst.fileError}</div>}
          <h2>Kein Arbeitsordner</h2>
          <p>Verbinde einen lokalen Ordner, damit der Tarnel Projektdateien anzeigen und bearbeiten kann.</p>
          <button type="button" className="tarnel-btn" onClick={onBind}>Ordner verbinden</button>
        </div>
      ) : (
        <>
          <div className="tarnel-section-head">
            <h2>Dateien</h2>
            <span className="tarnel-muted">{count(files.length)} Dateien</span>
            <button type="button" className="tarnel-btn" disabled={!binding} onClick={() => void act(() => pf.sync())}>Dateien synchronisieren</button>
          </div>
          <p className="tarnel-muted tarnel-path">{binding.root}</p>
          {fst.status.error && <div role="alert" className="tarnel-alert">{fst.status.error}</div>}
          {fst.fileError && !picked && <div role="alert" className="tarnel-alert">{fst.fileError}</div>}
          {files.length === 0 ? <p className="tarnel-muted">In diesem Projekt liegen noch keine Dateien.</p>
            : <ul className="tarnel-filelist">{files.map((f) => (
              <li key={f.path}>
                <button type="button" className={`tarnel-link${f.path === selectedPath ? ' is-active' : ''}`} aria-current={f.path === selectedPath || undefined}
                  onClick={() => void pf.selectFile(f.path)}>{f.path}</button>
              </li>
            ))}</ul>}
          {picked && (
            <section className="tarnel-preview" aria-label="Dateivorschau">
              <h3>{picked.path.split('/').pop()}</h3>
              <p className="tarnel-muted">{fileSize(picked.size)}</p>
              <button type="button" className="tarnel-btn" onClick={() => void pf.openFile(picked.path)}>Im Editor öffnen</button>
              {fst.fileError ? <div role="alert" className="tarnel-alert">{fst.fileError}</div>
                : fst.previewLoading ? <p className="tarnel-muted">Datei wird geladen …</p>
                : !preview ? null
                  : typeof preview.content !== 'string' ? <p className="tarnel-muted">Für diesen Dateityp gibt es keine Textvorschau.</p>
                    : <pre>{preview.content}</pre>}
            </section>
          )}
        </>
      )}
    </aside>
  );
}
