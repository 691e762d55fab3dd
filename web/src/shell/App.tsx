import { lazy, Suspense, useEffect, useRef } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { noteBridges } from '../bridge';
import { bootMark, bootMarkOnce, coordinator, showNotice } from '../sync';
import { routeFileChanges } from './fileChanges';
import { Workspace } from './Workspace';
import { ToastViewport } from './Toasts';
import { ErrorBoundary, pickDeepLink, requestUpdateCheck, startupUpdateCheck } from '../ui';
import type { FileChange, VaultInfo } from '../ipc';
import { UpdateGate, VaultFolderPrompt } from './Prompts';
import { watchServerVersion, rememberServerHealth } from '../server';
import { openFileRequest, setHomeRequest, type HomeScope } from './windowEvents';
import { AccountHost, VaultSettingsHost, actOnAccountLink } from '../settings';
import { ChatsAndProjectsButton, QuillView, TarnelHost, useViewMode } from './TarnelHost';
import { bridgeHost } from '../ipc';
import { PathPrompt } from './PathPrompt';

const VaultPicker = lazy(() => import('../settings/VaultPicker'));

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Warm the chunks the first note will need while the page is idle.
function preloadChunks() {
  // The avatar and the editor are part of the shell's own chunk; the vault settings load apart.
  const load = () => void import('../settings/VaultSettingsDialog').catch(() => {});
  const idle = (window as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(load, { timeout: 2000 });
  else setTimeout(load, 300);
}

// A local vault has no sync coordinator to notice its folder vanishing.
async function checkLocalRoot() {
  const st = useAppStore.getState();
  const v = st.vault;
  if (!v || coordinator().status() !== 'local only') return;
  try {
    const state = await cmd.vaultRootState(v.epoch);
    const now = useAppStore.getState();
    if (now.vault?.path === v.path && now.vault.epoch === v.epoch) now.applyStructureNotice({ rootMissing: state !== 'dir' });
  } catch (err) {
    if (!cmd.isVaultMismatch(err)) console.warn('[vault] root check failed', cmd.errorText(err));
  }
}

function useServerVersionWatch() {
  const path = useAppStore((s) => s.vault?.path ?? null);
  const auth = useAppStore((s) => s.authStatus);
  const server = useAppStore((s) => (s as { serverUrl?: string | null }).serverUrl ?? null);
  useEffect(() => {
    let stop = () => {};
    let live = true;
    (server ? Promise.resolve(server) : cmd.getServerUrl()).then((url) => {
      if (live) stop = watchServerVersion(url, { remember: rememberServerHealth });
    }, () => {});
    return () => {
      live = false;
      stop();
    };
  }, [path, auth, server]);
}
let revealed = false;

async function reveal() {
  if (revealed) return;
  revealed = true;
  try {
    await cmd.win.show();
    bootMark('window-shown');
    if (!(await cmd.launchedInBackground())) await cmd.win.setFocus().catch(() => {});
    performance.mark('pelmar:boot:revealed');
  } catch {
    console.warn('[window] show from the frontend failed');
  }
}

async function reopenLastVault() {
  const st = useAppStore.getState();
  try {
    const last = await cmd.getLastVault();
    if (last) {
      let info: VaultInfo | null = null;
      let lastErr: unknown = null;
      for (let i = 0; i < 4 && !info; i++) {
        try {
          info = await cmd.openVault(last.path);
        } catch (err) {
          lastErr = err;
          if (i < 3) await sleep(400);
        }
      }
      if (!info) throw lastErr;
      st.setVault(info);
      void st.readOpenFolderStamp(info);
      await useAppStore.getState().refreshTree();
      bootMark('tree-ready');
      // The tree paints before the titles list is fetched and parsed; a page
      // not shown yet gets no frames, so a short timer stands in.
      await new Promise<void>((done) => {
        requestAnimationFrame(() => done());
        setTimeout(done, 100);
      });
      bootMarkOnce('tree-painted');
      await useAppStore.getState().refreshTitles();
      await useAppStore.getState().openWelcomeIfPresent();
    }
  } catch (err) {
    console.warn('auto-reopen failed', cmd.errorText(err));
  } finally {
    useAppStore.getState().setBooting(false);
    requestAnimationFrame(() => bootMarkOnce('tree-painted'));
  }
  await startupUpdateCheck();
  // Sign-in comes with the collaboration client; until then the store has no initAuth.
  const initAuth = (useAppStore.getState() as { initAuth?: () => Promise<void> }).initAuth;
  if (initAuth) await Promise.resolve().then(initAuth).catch(() => console.warn('auth init failed'));
  setInterval(() => void requestUpdateCheck(), 900_000);
}

// files-changed: attachments to the coordinator, the open note to its bridge,
// the rest to the coordinator; the tree refresh is debounced by 120 ms.
function useFileChanges() {
  const pending = useRef<{ all: boolean; folders: Set<string>; paths: Map<string, string>; timer: ReturnType<typeof setTimeout> | null;
    backlinks: ReturnType<typeof setTimeout> | null }>({ all: false, folders: new Set(), paths: new Map(), timer: null, backlinks: null });
  const removalChecks = useRef(new Set<string>());
  useEffect(() => {
    let off: (() => void) | undefined;
    let live = true;
    const handle = (changes: FileChange[]) => {
      if (changes.length === 0) return;
      const st = useAppStore.getState();
      const r = routeFileChanges(changes, st.openNotePath, (p) => p === st.openNotePath && !!st.titles[p]);
      r.attachments.forEach((c) => coordinator().handleAttachmentChange(c));
      r.openNoteChanges.forEach((c) => noteBridges().fileChanged(c));
      const path = st.openNotePath;
      if (r.openNoteRemoved && path && !removalChecks.current.has(path)) {
        removalChecks.current.add(path);
        setTimeout(async () => {
          removalChecks.current.delete(path);
          const now = useAppStore.getState();
          if (now.openNotePath !== path) return;
          const exists = await cmd.noteExists(path, now.vault?.epoch).catch(() => true);
          if (!exists && useAppStore.getState().openNotePath === path) now.markNoteRemoved(path, !!now.titles[path]?.id);
        }, 3000);
      }
      if (r.local.length) coordinator().handleLocalChanges(r.local);
      const p = pending.current;
      if (!r.refresh) {
        // The open note's own saves refresh nothing else, but a title it was given can be what
        // other notes' links name: those are its backlinks now.
        if (r.openNoteChanges.length && !p.timer) {
          if (p.backlinks) clearTimeout(p.backlinks);
          p.backlinks = setTimeout(() => {
            p.backlinks = null;
            void useAppStore.getState().refreshBacklinks();
          }, 120);
        }
        return;
      }
      if (r.refresh.all) p.all = true;
      r.refresh.folders.forEach((f) => p.folders.add(f));
      r.refresh.paths.forEach((kind, path) => p.paths.set(path, kind));
      if (p.timer) clearTimeout(p.timer);
      p.timer = setTimeout(() => {
        const all = p.all;
        const folders = [...p.folders];
        const paths = [...p.paths.keys()];
        p.timer = null;
        p.all = false;
        p.folders.clear();
        p.paths.clear();
        const s = useAppStore.getState();
        void s.refreshTree(all ? 'all' : folders)
          .then(() => (all ? s.refreshTitles() : s.refreshTitles(paths)))
          .then(() => s.refreshBacklinks());
      }, 120);
    };
    cmd.onFilesChanged(handle).then((u) => (live ? (off = u) : u()), () => {});
    return () => {
      live = false;
      off?.();
      if (pending.current.timer) clearTimeout(pending.current.timer);
      if (pending.current.backlinks) clearTimeout(pending.current.backlinks);
    };
  }, []);
}

function useBackendEvents() {
  useEffect(() => {
    const offs: (() => void)[] = [];
    let live = true;
    const keep = (p: Promise<() => void>) => p.then((u) => (live ? offs.push(u) : u()), () => {});
    keep(cmd.onVaultOpened((info) => useAppStore.getState().setVault(info)));
    keep(cmd.onFilesIndexed((paths) => coordinator().handleFilesIndexed(paths)));
    keep(
      cmd.onIndexReady((r) => {
        const st = useAppStore.getState();
        if (!st.vault || r.epoch !== st.vault.epoch) return;
        bootMark('index-ready');
        if (!r.ok) showNotice("Couldn't finish indexing this vault — search and backlinks may be incomplete.", 'error');
        void st.refreshTitles().then(() => st.refreshBacklinks());
      }),
    );
    const onDeepLinks = (urls: string[]) => {
      const link = pickDeepLink(urls);
      if (!link) return;
      void cmd.win.unminimize().catch(() => {});
      void cmd.win.show().catch(() => {});
      void cmd.win.setFocus().catch(() => {});
      if (!actOnAccountLink(link, urls)) console.info('[deeplink] link needs a signed-in session', link.kind);
    };
    cmd.onDeepLink(onDeepLinks).then(
      (u) => (live ? offs.push(u) : u()),
      () => console.warn('[deeplink] listener unavailable'),
    ).then(() => cmd.currentDeepLinks()).then((l) => l && onDeepLinks(l));
    const onSetHome = (e: Event) => {
      const req = setHomeRequest((e as CustomEvent).detail);
      if (!req) return;
      const setHome = (useAppStore.getState() as { setHome?: (path: string, scope?: HomeScope) => unknown }).setHome;
      try {
        void Promise.resolve(setHome?.(req.path, req.scope)).catch((err) => showNotice(cmd.errorText(err), 'error'));
      } catch (err) {
        showNotice(cmd.errorText(err), 'error');
      }
    };
    const onOpenFile = (e: Event) => {
      const path = openFileRequest((e as CustomEvent).detail);
      if (path) void useAppStore.getState().openNoteByPath(path);
    };
    // The Home picker lives with the dashboards; the store only asks for it.
    const offHomePicker = useAppStore.subscribe((s) => {
      if (!s.homePickerOpen) return;
      s.closeHomePicker();
      window.dispatchEvent(new CustomEvent('pelmar:new-dashboard', { detail: { manage: true, setAsHome: true } }));
    });
    window.addEventListener('pelmar:set-home', onSetHome);
    window.addEventListener('pelmar:open-file', onOpenFile);
    const onFocus = () => {
      coordinator().checkVaultRoot();
      void checkLocalRoot();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      offs.forEach((u) => u());
      window.removeEventListener('focus', onFocus);
      offHomePicker();
      window.removeEventListener('pelmar:set-home', onSetHome);
      window.removeEventListener('pelmar:open-file', onOpenFile);
    };
  }, []);
}

export function App() {
  const vault = useAppStore((s) => s.vault);
  const booting = useAppStore((s) => s.booting);
  const view = useViewMode();
  useEffect(() => {
    const t = setTimeout(() => void reveal(), 0);
    void reopenLastVault();
    preloadChunks();
    return () => clearTimeout(t);
  }, []);
  useBackendEvents();
  useFileChanges();
  useServerVersionWatch();

  // The agent workspace keeps one place in the tree, so opening or closing a
  // vault never remounts it (and never loses what it shows).
  return (
    <>
      <TarnelHost />
      <AppBody vault={!!vault} booting={booting && view === 'quill'} />
      {bridgeHost() === 'headless' && <PathPrompt />}
    </>
  );
}

function AppBody({ vault, booting }: { vault: boolean; booting: boolean }) {
  if (booting && !vault) {
    return (
      <>
        <UpdateGate />
        <div className="booting">Loading…</div>
      </>
    );
  }
  if (!vault) {
    return (
      <>
        <UpdateGate />
        <QuillView>
          <Suspense fallback={<div className="booting">Loading…</div>}>
            <ErrorBoundary label="Vault picker">
              <VaultPicker />
            </ErrorBoundary>
          </Suspense>
          <VaultFolderPrompt />
          <ChatsAndProjectsButton className="link-btn tarnel-open" />
        </QuillView>
        <AccountHost />
        <ToastViewport />
      </>
    );
  }
  return (
    <>
      <Workspace />
      <AccountHost />
      <VaultSettingsHost />
      <ToastViewport />
    </>
  );
}
