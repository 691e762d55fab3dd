// The selected project's folder on this computer: binding, the local tree with
// the server's revisions, preview and edits, the sync switch, sync runs with
// their status, conflicts, and the background that keeps enabled projects in step.
import type { ConflictChoice, ProjectBinding, ProjectFileText, SyncProgressEvent, SyncSummary } from '../ipc';
import { identityKey, projectRecord, type Identity, type ProjectFileEntry, type TarnelProject } from './records';
import { ST, SyncBackground, SyncRuns, progressText, readSyncSettings, setSyncEnabled, syncEnabled } from './projectSync';

import { T } from './texts';

export const FT = {
  sessionChanged: T.sessionChanged,
  notTeam: 'Das Projekt gehört nicht zum angemeldeten Team.',
  signInAgain: 'Bitte erneut anmelden.',
  notEnabled: 'Der Datei-Sync muss für diesen ausgewählten Ordner ausdrücklich aktiviert werden.',
  pickProject: 'Wähle zuerst ein zugängliches Projekt.',
  otherOrg: 'Das Projekt gehört nicht zur aktiven Organisation.',
  guardSave: 'Der lokale Projektordner oder die Sitzung hat sich geändert. Öffne die Datei erneut.',
  readOnlyFile: 'Diese Datei ist schreibgeschützt.',
  rebound: 'Der lokale Projektordner wurde neu verbunden. Öffne die Datei erneut.',
  bindFirst: 'Zuerst einen lokalen Projektordner verbinden.',
  guardSwitch: 'Die Sitzung oder der lokale Projektordner hat sich geändert.',
  conflictsMoved: 'Projekt oder lokaler Ordner wurden gewechselt. Öffne die Konflikte erneut.',
  conflictGone: 'Der Konflikt ist nicht mehr verfügbar.',
  folderChanged: 'Der lokale Ordner wurde inzwischen gewechselt.',
} as const;

const cut = (err: unknown) => ((err instanceof Error ? err.message : typeof err === 'string' ? err : '') || 'Fehler').slice(0, 600);
const norm = (p: string) => p.normalize('NFC').toLowerCase();

export interface SyncStatus {
  busy: boolean;
  activity: string;
  error: string | null;
  summary: SyncSummary | null;
}
export const IDLE: SyncStatus = { busy: false, activity: '', error: null, summary: null };

/** What the page reaches outside: the back end's commands, the REST client and the session. */
export interface FilesDeps {
  session(): { identity: Identity | null; token: string | null };
  project(id: string): Promise<unknown>;
  serverFiles(id: string): Promise<ProjectFileEntry[]>;
  getBinding(id: string): Promise<ProjectBinding | null>;
  bind(id: string): Promise<ProjectBinding | null>;
  localTree(id: string): Promise<{ files: { path: string; size: number; sha256: string }[] }>;
  readFile(id: string, path: string): Promise<ProjectFileText>;
  writeFile(id: string, path: string, content: string, sha256: string, generation: string): Promise<unknown>;
  sync(id: string, serverUrl: string, token: string, onProgress: (m: SyncProgressEvent) => void, readOnly: boolean): Promise<SyncSummary>;
  cancelSync(id: string): Promise<unknown>;
  resolve(a: { projectId: string; path: string; choice: ConflictChoice; expectedRemoteRevision: number | null; serverUrl: string; token: string; readOnly: boolean; expectedGeneration: string }): Promise<unknown>;
  watch(id: string): Promise<unknown>;
  unwatch(id: string): Promise<unknown>;
  unwatchAll(): Promise<unknown>;
  onFilesChanged(cb: (e: { projectId: string; generation: string }) => void): Promise<() => void>;
  storage?: Storage;
}

/** Sync status per identity and project, shared by every view, plus the runs. */
export class SyncRegistry {
  readonly runs = new SyncRuns();
  private statuses = new Map<string, SyncStatus>();
  private listeners = new Map<string, Set<() => void>>();
  static key = (i: Identity, projectId: string) => JSON.stringify([identityKey(i), projectId]);
  status = (key: string) => this.statuses.get(key) ?? IDLE;
  set(key: string, next: SyncStatus) {
    this.statuses.set(key, next);
    for (const l of [...(this.listeners.get(key) ?? [])]) l();
  }
  subscribe(key: string, l: () => void) {
    const set = this.listeners.get(key) ?? new Set();
    set.add(l);
    this.listeners.set(key, set);
    return () => void set.delete(l);
  }
}

function sessionGuard(deps: FilesDeps, identity: Identity) {
  const now = deps.session().identity;
  if (!now || identityKey(now) !== identityKey(identity)) throw new Error(FT.sessionChanged);
}
async function fetchProject(deps: FilesDeps, identity: Identity, id: string): Promise<TarnelProject> {
  const p = projectRecord(await deps.project(id));
  if (!p || p.id !== id || p.organizationId !== identity.organizationId) throw new Error(FT.notTeam);
  return p;
}
function tokenOf(deps: FilesDeps): string {
  const t = deps.session().token;
  if (!t) throw new Error(FT.signInAgain);
  return t;
}

/** One sync run of a project; a second caller shares the running one and may queue one more. */
export function runProjectSync(deps: FilesDeps, reg: SyncRegistry, identity: Identity, projectId: string, queue = false): Promise<void> {
  const key = SyncRegistry.key(identity, projectId);
  let generation: string | undefined;
  return reg.runs.run(key, async () => {
    try {
      sessionGuard(deps, identity);
      const project = await fetchProject(deps, identity, projectId);
      const token = tokenOf(deps);
      const binding = await deps.getBinding(projectId);
      generation = binding?.generation;
      if (!binding || binding.projectId !== projectId || !syncEnabled(identity, projectId, binding.generation, deps.storage)) {
        throw new Error(FT.notEnabled);
      }
      const before = reg.status(key);
      reg.set(key, { ...before, busy: true, activity: ST.syncing });
      const summary = await deps.sync(projectId, identity.serverUrl, token,
        (m) => m.kind === 'progress' && reg.set(key, { ...reg.status(key), activity: progressText(m) }), project.permission === 'view');
      reg.set(key, { busy: false, activity: summary.conflicts.length ? ST.conflicts(summary.conflicts.length) : ST.synced, error: null, summary });
    } catch (err) {
      reg.set(key, { ...reg.status(key), busy: false, error: cut(err) });
      throw err;
    }
  }, queue, () => syncEnabled(identity, projectId, generation, deps.storage));
}

type Guard = { projectId: string; generation: string; key: string };
export interface LocalFile { path: string; size: number; sha256: string; revision: number }
export interface ConflictSnapshot {
  projectId: string; generation: string; key: string; readOnly: boolean;
  paths: string[]; revisions: Map<string, number>; resolved: string[]; error: string | null; busy: boolean;
}
export interface FilesState {
  binding: ProjectBinding | null;
  files: LocalFile[];
  selectedPath: string | null;
  preview: ProjectFileText | null;
  previewLoading: boolean;
  fileError: string | null;
  editor: (ProjectFileText & Guard) | null;
  enabled: boolean;
  consentOpen: boolean;
  status: SyncStatus;
  conflicts: ConflictSnapshot | null;
}
const EMPTY: FilesState = {
  binding: null, files: [], selectedPath: null, preview: null, previewLoading: false, fileError: null,
  editor: null, enabled: false, consentOpen: false, status: IDLE, conflicts: null,
};
const collate = new Intl.Collator('de-DE');

/** The files state of the selected project. */
export class ProjectFiles {
  state: FilesState = EMPTY;
  private listeners = new Set<() => void>();
  private identity: Identity | null = null;
  private project: TarnelProject | null = null;
  private no = 0;
  private chain: Promise<unknown> = Promise.resolve();
  private unStatus: (() => void) | null = null;
  private lastSummary: SyncSummary | null = null;

  constructor(private deps: FilesDeps, private reg: SyncRegistry) {
    window.addEventListener('orla-tarnel-sync-settings', this.onSettings);
  }
  dispose() {
    window.removeEventListener('orla-tarnel-sync-settings', this.onSettings);
    this.unStatus?.();
  }
  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  getState = () => this.state;
  private set(patch: Partial<FilesState>) {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }
  private onSettings = () => {
    const b = this.state.binding;
    if (this.identity && this.project && b) this.set({ enabled: syncEnabled(this.identity, this.project.id, b.generation, this.deps.storage) });
  };
  private key = () => (this.identity ? identityKey(this.identity) : '');
  private guard(): Guard | null {
    const b = this.state.binding;
    return this.project && b && this.identity ? { projectId: this.project.id, generation: b.generation, key: this.key() } : null;
  }
  private holds = (g: Guard | null) => {
    const now = this.guard();
    return !!g && !!now && now.projectId === g.projectId && now.generation === g.generation && now.key === g.key;
  };
  /** Serialises binding, saving and anything else that depends on the binding staying put. */
  private serial<R>(fn: () => Promise<R>): Promise<R> {
    const p = this.chain.then(fn, fn);
    this.chain = p.catch(() => {});
    return p;
  }

  /** A new identity or selected project starts over. */
  setTarget(identity: Identity | null, project: TarnelProject | null) {
    const same = identity && this.identity && identityKey(identity) === identityKey(this.identity)
      && project?.id === this.project?.id && project?.organizationId === this.project?.organizationId;
    this.project = project;
    this.identity = identity;
    if (same) return;
    this.no++;
    this.unStatus?.();
    this.unStatus = null;
    this.lastSummary = null;
    this.state = { ...EMPTY };
    if (identity && project) {
      const key = SyncRegistry.key(identity, project.id);
      const onStatus = () => {
        const status = this.reg.status(key);
        const fresh = !!status.summary && status.summary !== this.lastSummary;
        this.lastSummary = status.summary;
        this.set({ status });
        if (fresh) void this.refresh();
      };
      this.unStatus = this.reg.subscribe(key, onStatus);
      this.lastSummary = this.reg.status(key).summary;
      this.state = { ...EMPTY, status: this.reg.status(key) };
    }
    for (const l of [...this.listeners]) l();
    void this.refresh();
  }

  async refresh(): Promise<void> {
    const project = this.project;
    const identity = this.identity;
    const no = this.no;
    if (!project || !identity) return;
    if (project.organizationId !== identity.organizationId) return this.set({ ...EMPTY });
    const live = () => no === this.no;
    try {
      const binding = await this.deps.getBinding(project.id);
      if (!live()) return;
      const enabled = !!binding && syncEnabled(identity, project.id, binding.generation, this.deps.storage);
      const rebound = this.state.binding?.generation !== binding?.generation;
      this.set({ binding: binding ?? null, enabled, ...(rebound ? { selectedPath: null, preview: null, editor: null, fileError: null } : {}) });
      if (!binding) return this.set({ files: [] });
      const tree = await this.deps.localTree(project.id);
      if (!live() || this.state.binding?.generation !== binding.generation) return;
      let remote: ProjectFileEntry[];
      try {
        remote = await this.deps.serverFiles(project.id);
      } catch (err) {
        if (!live()) return;
        const status = (err as { status?: number }).status;
        if (status === 401 || status === 403 || status === 404) {
          return this.set({ binding: null, files: [], selectedPath: null, preview: null, fileError: cut(err) });
        }
        remote = [];
      }
      if (!live()) return;
      const revs = new Map(remote.map((f) => [norm(f.path), f.revision]));
      const files = tree.files.map((f) => ({ path: f.path, size: f.size, sha256: f.sha256, revision: revs.get(norm(f.path)) ?? 0 }));
      files.sort((a, b) => collate.compare(a.path, b.path));
      this.set({ files });
    } catch (err) {
      if (live()) this.set({ fileError: cut(err) });
    }
  }

  bind(): Promise<void> {
    const project = this.project;
    if (!project) return Promise.reject(new Error(FT.pickProject));
    if (!this.identity || project.organizationId !== this.identity.organizationId) return Promise.reject(new Error(FT.otherOrg));
    const identity = this.identity;
    const no = this.no;
    this.set({ editor: null, selectedPath: null, preview: null, fileError: null });
    return this.serial(async () => {
      const binding = await this.deps.bind(project.id);
      if (!binding || no !== this.no) return this.refresh();
      this.set({ binding, enabled: false });
      // A new folder needs the user's consent again.
      setSyncEnabled(identity, project.id, null, this.deps.storage);
      await this.refresh();
    });
  }

  private async read(path: string, into: 'preview' | 'editor') {
    const g = this.guard();
    if (!g) return;
    if (into === 'preview') this.set({ selectedPath: path, preview: null, previewLoading: true, fileError: null });
    try {
      const f = await this.deps.readFile(g.projectId, path);
      if (!this.holds(g)) return;
      if (into === 'preview') this.set({ preview: f, previewLoading: false });
      else this.set({ editor: { ...f, ...g }, fileError: null });
    } catch (err) {
      if (this.holds(g)) this.set({ fileError: cut(err), previewLoading: false });
    }
  }
  selectFile = (path: string) => this.read(path, 'preview');
  openFile = (path: string) => this.read(path, 'editor');
  closeEditor = () => this.set({ editor: null });

  async saveFile(content: string): Promise<void> {
    const ed = this.state.editor;
    if (!ed || !this.holds(ed)) throw new Error(FT.guardSave);
    const identity = this.identity!;
    if (ed.truncated) throw new Error(FT.readOnlyFile);
    const project = await fetchProject(this.deps, identity, ed.projectId);
    if (project.permission === 'view') throw new Error(FT.readOnlyFile);
    await this.serial(async () => {
      const binding = await this.deps.getBinding(ed.projectId);
      if (!binding || binding.generation !== ed.generation) {
        // The pane shows the new folder and says why the edit went nowhere.
        this.set({ binding: binding ?? null, editor: null, selectedPath: null, preview: null, fileError: FT.rebound });
        void this.refresh();
        throw new Error(FT.rebound);
      }
      await this.deps.writeFile(ed.projectId, ed.path, content, ed.sha256, ed.generation);
    });
    this.set({ editor: null });
    await this.refresh();
    await this.selectFile(ed.path);
    if (this.state.enabled) void this.runSync().catch(() => {});
  }

  runSync = (queue = false) => {
    if (!this.identity || !this.project) return Promise.resolve();
    return runProjectSync(this.deps, this.reg, this.identity, this.project.id, queue);
  };
  /** The "Dateien synchronisieren" button: with consent a run, else the consent dialog. */
  sync(): Promise<void> {
    if (this.state.enabled) return this.runSync(true);
    this.set({ consentOpen: true });
    return Promise.resolve();
  }
  closeConsent = () => this.set({ consentOpen: false });

  async setSharingEnabled(on: boolean): Promise<void> {
    const g = this.guard();
    if (!g || !this.identity) throw new Error(FT.bindFirst);
    const identity = this.identity;
    sessionGuard(this.deps, identity);
    const binding = await this.deps.getBinding(g.projectId);
    if (!this.holds(g) || binding?.generation !== g.generation) throw new Error(FT.guardSwitch);
    setSyncEnabled(identity, g.projectId, on ? g.generation : null, this.deps.storage);
    this.set({ enabled: on });
    if (!on) await this.deps.cancelSync(g.projectId);
    else await this.runSync(true);
  }

  async openConflicts(): Promise<void> {
    const g = this.guard();
    const paths = this.state.status.summary?.conflicts ?? [];
    if (!g || !this.project) return;
    const readOnly = this.project.permission === 'view';
    const remote = await this.deps.serverFiles(g.projectId);
    if (!this.holds(g)) throw new Error(FT.conflictsMoved);
    const revisions = new Map(remote.map((f) => [norm(f.path), f.revision]));
    this.set({ conflicts: { ...g, readOnly, paths, revisions, resolved: [], error: null, busy: false } });
  }
  closeConflicts = () => this.set({ conflicts: null });

  async resolve(path: string, choice: ConflictChoice): Promise<void> {
    const snap = this.state.conflicts;
    if (!snap) return;
    const mark = (patch: Partial<ConflictSnapshot>) => {
      const cur = this.state.conflicts;
      if (cur && cur.projectId === snap.projectId) this.set({ conflicts: { ...cur, ...patch } });
    };
    mark({ busy: true, error: null });
    try {
      const still = () => this.holds(snap) && this.state.enabled;
      if (!still()) throw new Error(FT.conflictsMoved);
      const expected = snap.revisions.get(norm(path));
      const now = new Map((await this.deps.serverFiles(snap.projectId)).map((f) => [norm(f.path), f.revision]));
      if (!snap.paths.includes(path) || now.get(norm(path)) !== expected) throw new Error(FT.conflictGone);
      const identity = this.identity!;
      await fetchProject(this.deps, identity, snap.projectId);
      const binding = await this.deps.getBinding(snap.projectId);
      if (binding?.generation !== snap.generation) throw new Error(FT.folderChanged);
      const token = tokenOf(this.deps);
      if (!still()) throw new Error(FT.conflictsMoved);
      await this.deps.resolve({
        projectId: snap.projectId, path, choice, expectedRemoteRevision: expected ?? null, serverUrl: identity.serverUrl,
        token, readOnly: snap.readOnly, expectedGeneration: snap.generation,
      });
      mark({ busy: false, resolved: [...(this.state.conflicts?.resolved ?? []), path] });
      await this.refresh();
    } catch (err) {
      mark({ busy: false, error: (err instanceof Error && err.message) || 'Der Konflikt konnte nicht aufgelöst werden.' });
    }
  }
}

/** Keeps every enabled project in step while the workspace is connected; answers the cleanup. */
export function startSyncBackground(deps: FilesDeps, reg: SyncRegistry, identity: Identity, projects: TarnelProject[]): () => void {
  const settings = readSyncSettings(identity, deps.storage);
  const enabled = projects.filter((p) => p.id in settings).map((p) => p.id);
  const current = () => {
    const now = deps.session().identity;
    return !!now && identityKey(now) === identityKey(identity);
  };
  const statusKey = (id: string) => SyncRegistry.key(identity, id);
  const bg = new SyncBackground({
    projects: () => enabled,
    sync: (id, queue) => runProjectSync(deps, reg, identity, id, queue),
    serverFiles: (id) => deps.serverFiles(id),
    cancel: (id) => void deps.cancelSync(id).catch(() => {}),
    fail: (id, err) => reg.set(statusKey(id), { ...reg.status(statusKey(id)), busy: false, error: cut(err) }),
  });
  let stopped = false;
  const watched: string[] = [];
  let watching: Promise<unknown> = Promise.resolve();
  let unlisten: (() => void) | null = null;
  void deps.onFilesChanged((e) => {
    if (enabled.includes(e.projectId) && readSyncSettings(identity, deps.storage)[e.projectId] === e.generation) bg.changed(e.projectId);
  }).then((un) => (stopped ? un() : (unlisten = un)), () => {});
  for (const id of enabled) {
    void (async () => {
      const binding = await deps.getBinding(id).catch(() => null);
      if (stopped || !binding || binding.generation !== settings[id]) return;
      watching = watching.then(async () => {
        if (stopped) return;
        await deps.watch(id);
        watched.push(id);
        if (!current()) await deps.unwatch(id);
      }).catch(() => {});
      await bg.first(id);
    })();
  }
  bg.start();
  return () => {
    stopped = true;
    bg.stop();
    unlisten?.();
    void watching.then(() => {
      if (!current()) void deps.unwatchAll().catch(() => {});
      else for (const id of watched) void deps.unwatch(id).catch(() => {});
      for (const id of enabled) void deps.cancelSync(id).catch(() => {});
    });
  };
}
