// The agent workspace screen: sidebar of projects and chats, the open chat
// and its composer, status bars and the recovery offer. Its state lives in
// one hook per concern (controllerState.ts); this component composes them.
import { Suspense, lazy, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useAppStore } from '../store';
import { displayError } from './rest';
import { canEdit, type TarnelProject } from './records';
import { ConflictDialog, ConsentDialog, FileEditor } from './FileDialogs';
import { ShareDialog } from './ShareDialog';
import { TM } from './texts';
import { ProjectList, ChatRow } from './Sidebar';
import { ChatPane } from './ChatPane';
import { Composer } from './Composer';
import { StatusBars } from './StatusBars';
import { ApprovalDialog } from './ApprovalDialog';
import { FilesPane } from './FilesPane';
import { useDialogs, useFollowIdentity, useIdentity, useProjectFiles, useRuns, useShortcuts, useToolsMode, useWorkspace } from './controllerState';
import './tarnel.css';

const isMac = () => /Mac/i.test(navigator.platform);
const AccountSettings = lazy(() => import('../settings/AccountSettings'));

const initials = (name: string | undefined) =>
  (name ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0]!.toUpperCase()).join('');

export default function TarnelController({ onShowQuill }: { onShowQuill: () => void }) {
  const { identity, key } = useIdentity();
  const { ws, st } = useWorkspace();
  const authStatus = useAppStore((s) => s.authStatus);
  const session = useAppStore((s) => s.session);
  const setAuthPrompt = useAppStore((s) => s.setAuthPrompt);
  const { run, filesTick } = useRuns(ws, key);
  useFollowIdentity(ws, identity, key, run.state.running);

  const selectedProject: TarnelProject | null =
    st.projects.find((p) => p.id === (st.activeChat?.projectId ?? st.activeProjectId)) ?? null;
  const projectId = selectedProject?.id ?? null;
  const { share, closeShare, openShare, account, openAccount, closeAccount } = useDialogs(identity, key, {
    projectId,
    selectProject: async (id) => {
      await run.rc.stop();
      ws.selectProject(id);
    },
  });
  const { pf, fst, binding } = useProjectFiles(identity, key, selectedProject, st);
  const [toolsMode, setToolsMode] = useToolsMode(key, projectId, binding);
  const online = st.connected && st.loaded;
  const [showFiles, setShowFiles] = useState(true);

  const act = async (fn: () => Promise<unknown>) => {
    try {
      await fn();
    } catch (err) {
      ws.setError(displayError(err));
    }
  };
  const bind = () => void act(async () => {
    await run.rc.stop();
    await pf.bind();
  });
  const newTask = () => act(async () => {
    await run.rc.stop();
    await (selectedProject && canEdit(selectedProject.permission) ? ws.createChat(selectedProject.id) : ws.createChat());
  });
  const root = useRef<HTMLDivElement>(null);
  useShortcuts(root, { onShowQuill, newTask });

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
          <button type="button" className="tarnel-account" title={TM.myAccount} disabled={!identity} onClick={openAccount}>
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
        <Composer ws={ws} chat={st.activeChat} readOnly={readOnly} rc={run.rc} runState={run.state}
          online={st.connected && st.loaded} boundProjectId={binding?.projectId ?? null} terminal={run.terminal} filesTick={filesTick}
          toolsMode={toolsMode} setToolsMode={setToolsMode} />
        <StatusBars identity={identity} authStatus={authStatus} connected={st.connected}
          onSignIn={() => setAuthPrompt('sign-in')} recovery={!!st.recovery} onRecover={() => act(() => ws.recover())}
          files={fst} pf={pf} act={act} onAccount={openAccount} />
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
          {createPortal(<AccountSettings onClose={closeAccount} />, document.body)}
        </Suspense>
      )}
    </div>
  );
}
