// Ties the files of an open vault to the server's records: note paths to
// document ids, folder paths to folder ids, binaries to file ids. Registers
// what is new here, carries the server's structure to the disk and keeps a
// checkpoint in the vault config so the next start can work before the
// server answers. The passes and edits live beside it; this class holds
// them to one run's ports and runs its passes one at a time.
import type { LastEdit } from '../../server';
import { noopProgress, type ProgressSink } from '../progressReporter';
import { realTimers, type Timers } from '../timers';
import { adoptCheckpoint, CheckpointFile } from './checkpoint';
import type { RegistryContext } from './context';
import type { FailureRecord } from './failures';
import { REGISTRY } from './registryLimits';
import { RegistryMappings } from './mappings';
import { materializeAll } from './materialize';
import type { RegistryApi, RegistryDisk, RegistryHost } from './ports';
import { reconcile, type ReconcileOptions } from './reconcile';
import { structurePass, type PassHooks } from './structurePass';
import { deletePaths, isAuthoredByMe, registerFolder, registerNote, renamePath, setColor } from './treeEdits';

export class VaultRegistry extends RegistryMappings {
  private readonly file: CheckpointFile;
  private readonly cx: RegistryContext;
  private readonly hooks: PassHooks;
  private chain: Promise<unknown> = Promise.resolve();
  private inFlight = new Set<Promise<unknown>>();
  private progress: ProgressSink = noopProgress;
  private colorListener: ((colors: Record<string, string>) => void) | null = null;
  private noteMetaListener: ((meta: Record<string, LastEdit>) => void) | null = null;
  /** What the last structure pass found on disk: mapped notes gone and new local notes. */
  lastPassFound: { missing: number; appeared: number } | null = null;

  constructor(
    private readonly api: RegistryApi,
    private readonly disk: RegistryDisk,
    private readonly host: RegistryHost,
    o: { timers?: Timers } = {},
  ) {
    const t = o.timers ?? realTimers;
    const file = new CheckpointFile(disk, () => host.stale());
    super(t, (text) => file.write(text));
    this.file = file;
    this.cx = {
      api,
      disk,
      host,
      t,
      m: this,
      failures: this.failureLedger,
      prog: () => (host.stale() ? noopProgress : this.progress),
      track: (p) => this.track(p),
      waitInFlight: () => this.waitInFlight(),
    };
    this.hooks = {
      listed: ({ meta, colors }) => {
        this.noteMetaListener?.(meta);
        this.colorListener?.(colors);
      },
      found: (f) => void (this.lastPassFound = f),
    };
  }

  /** Hears the server's item colours (path to colour) after every pass. */
  setColorListener(l: ((colors: Record<string, string>) => void) | null) {
    this.colorListener = l;
  }
  /** Hears each note's last edit (document id to who and when) after every pass. */
  setNoteMetaListener(l: ((meta: Record<string, LastEdit>) => void) | null) {
    this.noteMetaListener = l;
  }
  setProgressSink(p: ProgressSink | null) {
    this.progress = p ?? noopProgress;
  }

  // ---- failures and holds

  get onFailure() {
    return this.failureLedger.onFailure;
  }
  set onFailure(l: ((f: FailureRecord) => void) | null) {
    this.failureLedger.onFailure = l;
  }
  failures = () => this.failureLedger.failures();
  hasFailures = () => this.failureLedger.hasFailures();
  heldRefusals = () => this.failureLedger.heldRefusals();
  recordFailure = (f: FailureRecord, o: { holdTransient?: boolean } = {}) => this.failureLedger.record(f, o);
  forgetHeldRefusal = (path: string) => this.failureLedger.release(path);
  retryHeldRefusals = () => this.failureLedger.retryAll();
  /** When an item the last pass passed over may go again; null when none waits. A pass must follow then: nothing else asks for one. */
  nextHoldDue = () => this.failureLedger.nextDue();

  // ---- passes

  async primeLocal(orgId: string): Promise<boolean> {
    this.orgId = orgId;
    const cp = await this.file.read();
    if (this.host.stale() || !cp || cp.organizationId !== orgId) return false;
    adoptCheckpoint(this, cp, this.host.localUserId());
    return true;
  }
  reconcile(o: ReconcileOptions): Promise<{ changed: boolean; seeded?: boolean } | null> {
    return this.track(this.serial(() => reconcile(this.cx, this.file, o, this.hooks)));
  }
  pull(): Promise<{ changed: boolean } | null> {
    return this.serial(async () => {
      if (!(await this.host.confirmVaultRoot()) || this.host.stale() || !this.serverVaultId) return null;
      return structurePass(this.cx, this.serverVaultId, this.hooks);
    });
  }
  /** Mapped notes left for a download that did not come are written empty now. */
  async materializeMissing(docIds: string[]) {
    const items = docIds.flatMap((docId) => {
      const path = this.byDocId.get(docId);
      return path == null ? [] : [{ path, docId, restore: false }];
    });
    await materializeAll(this.cx, items);
  }
  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.chain.then(fn, fn);
    this.chain = run.catch(() => {});
    return run;
  }
  private track<T>(p: Promise<T>): Promise<T> {
    this.inFlight.add(p);
    void p.finally(() => this.inFlight.delete(p)).catch(() => {});
    return p;
  }
  private async waitInFlight() {
    if (!this.inFlight.size) return;
    let timer: unknown;
    await Promise.race([
      Promise.allSettled([...this.inFlight]),
      new Promise<void>((r) => (timer = this.t.setTimeout(r, REGISTRY.inFlightWaitMs))),
    ]);
    this.t.clearTimeout(timer);
  }

  // ---- tree operations

  registerNote = (path: string, title: string, docId: string | null) => registerNote(this.cx, path, title, docId);
  registerFolder = (path: string) => registerFolder(this.cx, path);
  renamePath = (from: string, to: string) => renamePath(this.cx, from, to);
  /**
   * The notes at or under `path` are about to move on disk: nothing of sync writes them at
   * their old paths from the answer on, until it is called (once `renamePath` mapped them
   * where they went, or the move failed).
   */
  async holdMoving(path: string): Promise<() => void> {
    const ids = [...this.byPath].filter(([p]) => p === path || p.startsWith(`${path}/`)).map(([, id]) => id);
    if (!ids.length || !this.host.holdMoving) return () => {};
    return this.host.holdMoving(ids);
  }
  async deletePath(path: string): Promise<void> {
    const [r] = await this.deletePaths([path]);
    if (r.status !== 'deleted') throw new Error(r.reason ?? 'delete failed');
  }
  deletePaths = (paths: string[]) => deletePaths(this.cx, paths);
  /** Sets a folder's or note's colour on the server; null clears it. */
  setColor = (path: string, color: string | null) => setColor(this.cx, path, color);
  isAuthoredByMe = (path: string, isFolder: boolean) => isAuthoredByMe(this.cx, path, isFolder);
}
