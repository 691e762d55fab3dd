// Keeps sync from losing or hiding work: read-only refusals keep the local
// text before the note is rebased on the server's copy, the server's brake
// pauses pushes, and failed pushes are shown and retried by fixed rules.
import { realTimers, type Timers } from './timers';

export const READ_ONLY_EVERY_MS = 60_000;
export const BRAKE_DEFAULT_MS = 30 * 60_000;
export const BRAKE_LIFT_DELAY_MS = 250;
export const GRACE_COUNT = 3;
export const GRACE_MS = 5 * 60_000;
export const BACKOFF_MINUTES = [1, 2, 5, 15, 60];

export const READ_ONLY_NOTICE = 'This note is read-only for you, so your edit was not saved. A copy is in .context/trash.';
/**
 * The read-only toast of each note, taken down once the note is writable again:
 * it speaks of the access the note has now, not of an old refusal.
 */
export class ReadOnlyNotices {
  private shown = new Map<string, number>();
  constructor(private readonly ui: { show(text: string): number; dismiss(id: number): void }) {}
  say(docId: string) {
    const old = this.shown.get(docId);
    if (old != null) this.ui.dismiss(old);
    this.shown.set(docId, this.ui.show(READ_ONLY_NOTICE));
  }
  access(docId: string, readOnly: boolean) {
    const id = this.shown.get(docId);
    if (readOnly || id == null) return;
    this.shown.delete(docId);
    this.ui.dismiss(id);
  }
}
export const READ_ONLY_DETAIL = 'read-only: your edit was not accepted; a copy is in .context/trash';
/** The refusal's notice names its copy, so it becomes a review item and still reads as a refusal. */
export const readOnlyDetail = (copy: string) => (copy.startsWith('.context/trash/') ? READ_ONLY_DETAIL + copy.slice('.context/trash'.length) : READ_ONLY_DETAIL);
export const READ_ONLY_COPY_FAILED = 'read-only: the server refused your edit and a copy could not be kept — your text stays here';

// ---- read-only refusals

export interface ReadOnlyDeps {
  isOpen(docId: string): boolean;
  fileText(docId: string): Promise<string | null>;
  docText(docId: string): string | Promise<string>;
  userEdited(docId: string): boolean;
  fetchServerText(docId: string): Promise<string>;
  keepCopy(docId: string, text: string): Promise<string>;
  replaceWithServer(docId: string, text: string): Promise<void>;
  recordReview(docId: string, detail: string): void;
  showMessage(text: string): void;
  recordFailure(docId: string, reason: string): void;
  sha256(text: string): Promise<string>;
  log(text: string): void;
}

export class ReadOnlyGuard {
  private lastAt = new Map<string, number>();
  private busy = new Set<string>();
  private rebased = new Set<string>();
  private lastCopyHash = new Map<string, string>();
  private reported = new Set<string>();
  readonly rebaseOnClose = new Set<string>();
  constructor(private readonly d: ReadOnlyDeps, private readonly t: Timers = realTimers) {}

  async handleRejected(docId: string, path: string): Promise<'skipped' | 'kept' | 'rebased' | 'failed'> {
    const now = this.t.now();
    const last = this.lastAt.get(docId);
    if (this.busy.has(docId) || this.rebased.has(docId) || (last != null && now - last < READ_ONLY_EVERY_MS)) return 'skipped';
    this.lastAt.set(docId, now);
    this.busy.add(docId);
    try {
      const local = (await this.d.fileText(docId)) ?? (await this.d.docText(docId));
      const edited = this.d.userEdited(docId);
      let server: string | null = null;
      if (!this.d.isOpen(docId)) server = await this.d.fetchServerText(docId).catch(() => null);
      if (server == null) {
        // keep the text now, rebase once the note closes
        if (local.trim() !== '' && !(await this.keep(docId, path, local, edited))) return 'failed';
        this.rebaseOnClose.add(docId);
        return 'kept';
      }
      if (local.trim() !== '' && (edited || local !== server)) {
        // no copy, no rebase: the local text stays
        if (!(await this.keep(docId, path, local, edited))) return 'failed';
      }
      await this.d.replaceWithServer(docId, server);
      this.rebased.add(docId);
      this.rebaseOnClose.delete(docId);
      this.d.log(`[sync] read-only note ${path} rebased onto the server's copy`);
      return 'rebased';
    } finally {
      this.busy.delete(docId);
    }
  }

  /** A copy is made whenever the differing text is not the one copied last. */
  private async keep(docId: string, path: string, text: string, edited: boolean): Promise<boolean> {
    const hash = await this.d.sha256(text);
    if (this.lastCopyHash.get(docId) === hash) return true;
    let copy: string;
    try {
      copy = await this.d.keepCopy(docId, text);
    } catch {
      this.d.recordFailure(docId, READ_ONLY_COPY_FAILED);
      return false;
    }
    this.lastCopyHash.set(docId, hash);
    if (edited) {
      if (!this.reported.has(docId)) {
        this.reported.add(docId);
        this.d.recordReview(docId, readOnlyDetail(copy));
        this.d.showMessage(READ_ONLY_NOTICE);
      }
    } else this.d.log(`[sync] read-only sync for ${path} carried old local ops; copy at ${copy}`);
    return true;
  }

  /** The open note closed: a rebase that waited for it runs now, whatever the minute's limit. */
  async noteClosed(pathOf: (docId: string) => string | null) {
    for (const id of [...this.rebaseOnClose]) {
      const path = pathOf(id);
      if (this.d.isOpen(id) || !path || this.busy.has(id)) continue;
      this.lastAt.delete(id);
      await this.handleRejected(id, path);
    }
  }

  /** The note changed again on the server's side: a later refusal is handled anew. */
  forget(docId?: string) {
    if (docId == null) {
      this.rebased.clear();
      this.lastAt.clear();
      return;
    }
    this.rebased.delete(docId);
    this.lastAt.delete(docId);
  }
}

/** The note bridge's hook: a read-only note's differing file text goes to the trash, again whenever it differs anew. */
export class ReadOnlyCopyHook {
  private last = new Map<string, string>();
  constructor(private readonly d: { sha256(text: string): Promise<string>; writeTrashCopy(path: string, text: string): Promise<string>; log(text: string): void }) {}
  async fileDiffers(docId: string, path: string, text: string): Promise<string | null> {
    if (text.trim() === '') return null;
    const hash = await this.d.sha256(text);
    if (this.last.get(docId) === hash) return null;
    const copy = await this.d.writeTrashCopy(path, text);
    this.last.set(docId, hash);
    this.d.log(`[sync] ${path} is read-only for you; the file's differing text is at ${copy}`);
    return copy;
  }
}

/** A copy the note bridge kept, as a review item: a read-only note's unnamed copy reads as the refusal it is. */
export function recoveryReviewItem(i: { kind: string; path: string; detail: string }, docId: string | null, readOnly: boolean) {
  const refused = readOnly && i.kind === 'externalEditSaved';
  return { kind: refused ? 'keptLocally' : i.kind, path: i.path, docId: docId ?? undefined, detail: refused ? readOnlyDetail(i.detail) : i.detail };
}

// ---- the server's brake

export interface Brake {
  since: number;
  until: number | null;
  count: number | null;
}

export class SyncBrake {
  state: Brake | null = null;
  fromChannel = false;
  private timer: unknown = null;
  constructor(
    private readonly o: { onEnter?: () => void; onLift?: () => void; log?: (level: string, text: string) => void; timers?: Timers } = {},
  ) {}
  private get t() {
    return this.o.timers ?? realTimers;
  }

  frame(f: { held: boolean; until?: number | null; count?: number | null }) {
    const now = this.t.now();
    if (!f.held || (f.until != null && f.until <= now)) return this.lift();
    const until = f.until ?? this.state?.until ?? now + BRAKE_DEFAULT_MS;
    this.enter({ since: this.state?.since ?? now, until, count: f.count ?? null }, true);
  }
  shrinkHeld() {
    if (!this.state) this.enter({ since: this.t.now(), until: null, count: null }, false);
  }
  writeAccepted() {
    if (this.state && !this.fromChannel) this.lift();
  }
  private enter(b: Brake, channel: boolean) {
    const was = this.state != null;
    this.state = b;
    this.fromChannel = channel;
    if (this.timer != null) this.t.clearTimeout(this.timer);
    const end = (b.until ?? b.since + BRAKE_DEFAULT_MS) + BRAKE_LIFT_DELAY_MS;
    this.timer = this.t.setTimeout(() => this.lift(), Math.max(0, end - this.t.now()));
    if (!was) {
      this.o.log?.('warn', 'Sync paused: many notes were emptied at once');
      this.o.onEnter?.();
    }
  }
  lift() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    if (!this.state) return;
    this.state = null;
    this.fromChannel = false;
    this.o.log?.('info', 'Sync resumed');
    this.o.onLift?.();
  }
  text(locale?: string): string | null {
    const b = this.state;
    if (!b) return null;
    const head = b.count != null ? `Sync paused: ${b.count.toLocaleString(locale)} notes were emptied at once` : 'Sync paused: many notes were emptied at once';
    const end = b.until ?? b.since + BRAKE_DEFAULT_MS;
    const min = Math.max(1, Math.ceil((end - this.t.now()) / 60_000));
    return `${head} (about ${min} min)`;
  }
  dispose() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
  }
}

// ---- failure grace and retry backoff

const NETWORK = /did not respond|did not acknowledge|fetch failed|failed to fetch|network|timeout|time out|econn|socket|offline|connection|load failed|\b5\d\d\b|bad gateway|service unavailable|gateway time/i;
export const isTransientReason = (reason: string, kind?: string | null, permanent?: boolean) => !kind && !permanent && NETWORK.test(reason);

export class FailureGrace {
  private seen = new Map<string, { first: number; count: number }>();
  private settled = new Set<string>();
  constructor(private readonly t: Timers = realTimers) {}
  /** Records a failure; answers whether it is shown now. */
  record(docId: string, reason: string, kind?: string | null, permanent?: boolean): boolean {
    if (!isTransientReason(reason, kind, permanent)) return true;
    this.settled.delete(docId);
    const now = this.t.now();
    const e = this.seen.get(docId) ?? { first: now, count: 0 };
    e.count++;
    this.seen.set(docId, e);
    return e.count >= GRACE_COUNT || now - e.first >= GRACE_MS;
  }
  confirmed(docId: string) {
    this.seen.delete(docId);
    this.settled.add(docId);
  }
  isSettled = (docId: string) => this.settled.has(docId);
}

/** Next allowed send per note after failures; one timer tells when the earliest wait ends. */
export class RetryBackoff {
  private m = new Map<string, { attempts: number; nextAt: number; transient: boolean }>();
  private timer: unknown = null;
  constructor(
    private readonly t: Timers = realTimers,
    private readonly onDue?: () => void,
  ) {}
  static delayMs(attempt: number) {
    return BACKOFF_MINUTES[Math.min(attempt, BACKOFF_MINUTES.length) - 1] * 60_000;
  }
  record(docId: string, reason = '') {
    const e = this.m.get(docId) ?? { attempts: 0, nextAt: 0, transient: false };
    e.attempts++;
    e.nextAt = this.t.now() + RetryBackoff.delayMs(e.attempts);
    e.transient = NETWORK.test(reason);
    this.m.set(docId, e);
    this.arm();
    return e;
  }
  /** An upload failure waits its turn unless it is permanent or of a kind; answers whether it was recorded. */
  failed(f: { docId: string; reason: string; kind?: string | null; permanent?: boolean }) {
    if (f.permanent || f.kind) return false;
    this.record(f.docId, f.reason);
    return true;
  }
  waiting = (docId: string) => (this.m.get(docId)?.nextAt ?? 0) > this.t.now();
  clear(docId?: string) {
    if (docId == null) this.m.clear();
    else this.m.delete(docId);
    this.arm();
  }
  /** The server answers again: what failed for want of it needs no wait. */
  clearTransient() {
    let n = 0;
    for (const [id, e] of this.m) if (e.transient && this.m.delete(id)) n++;
    if (n) this.arm();
    return n;
  }
  private arm() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
    if (!this.onDue) return;
    const now = this.t.now();
    let next = Infinity;
    for (const e of this.m.values()) if (e.nextAt > now && e.nextAt < next) next = e.nextAt;
    if (next === Infinity) return;
    this.timer = this.t.setTimeout(() => {
      this.timer = null;
      this.arm();
      this.onDue?.();
    }, next - now);
  }
  dispose() {
    if (this.timer != null) this.t.clearTimeout(this.timer);
    this.timer = null;
  }
}

// ---- what holds a note's next send back

interface SendFailure {
  docId: string;
  relPath?: string | null;
  reason: string;
  kind?: string | null;
  status?: string | null;
  permanent?: boolean;
}
export const isAccessRefusal = (f: { kind?: string | null; status?: string | null }) => f.kind === 'no-write-access' || f.status === 'no-access';

/** Notes the server refused for lack of access; a permission change lets them go again, rationed by their own backoff. */
export class AccessRefusals {
  private refused = new Set<string>();
  /** Refusals a permission change freed that still wait for their turn. */
  private freed = new Set<string>();
  private readonly backoff: RetryBackoff;
  constructor(private readonly o: { release(ids: string[]): void; pull(): void; timers?: Timers }) {
    this.backoff = new RetryBackoff(o.timers ?? realTimers, () => this.releaseDue(true));
  }
  add(docId: string) {
    this.refused.add(docId);
  }
  has = (docId: string) => this.refused.has(docId);
  delete(docId: string) {
    this.refused.delete(docId);
    this.freed.delete(docId);
  }
  /** The server took the note: its refusal and its backoff are over. */
  pushed(docId: string) {
    this.delete(docId);
    this.backoff.clear(docId);
  }
  /** Each refusal goes once its own backoff allows; one timer lets the next ones go. */
  permissionChanged() {
    for (const id of this.refused) this.freed.add(id);
    this.releaseDue(false);
  }
  /** "Sync now": every refusal goes at once. */
  releaseAll() {
    const ids = [...this.refused];
    this.refused.clear();
    this.freed.clear();
    if (ids.length) this.o.release(ids);
  }
  private releaseDue(pull: boolean) {
    const due = [...this.freed].filter((id) => !this.backoff.waiting(id));
    if (!due.length) return;
    for (const id of due) {
      this.delete(id);
      this.backoff.record(id);
    }
    this.o.release(due);
    if (pull) this.o.pull();
  }
  dispose() {
    this.backoff.dispose();
  }
}

/** The sync log's event for a failed send. */
export const failureEvent = (f: { kind?: string | null; status?: string | null }) =>
  f.kind === 'too-large' || f.kind === 'shrink-held' ? f.kind : isAccessRefusal(f) ? 'no-write-access' : 'push-failed';

/** A note's retry backoff and its access refusal, with the events that end them. */
export class SendHolds {
  readonly backoff: RetryBackoff;
  readonly access: AccessRefusals;
  readonly grace: FailureGrace;
  private channel = '';
  private readonly report?: (level: 'warn' | 'error', event: string, text: string, docId: string, path: string | null) => void;
  constructor(o: {
    due(): void;
    release(ids: string[]): void;
    pull(): void;
    timers?: Timers;
    /** A failure worth showing, once the grace for passing network trouble is over. */
    report?(level: 'warn' | 'error', event: string, text: string, docId: string, path: string | null): void;
  }) {
    this.backoff = new RetryBackoff(o.timers ?? realTimers, o.due);
    this.access = new AccessRefusals(o);
    this.grace = new FailureGrace(o.timers ?? realTimers);
    this.report = o.report;
  }
  /** Notes whose last send failed and that no send has carried since. */
  private readonly owed = new Set<string>();
  failed(f: SendFailure) {
    if (f.permanent) this.owed.delete(f.docId);
    else this.owed.add(f.docId);
    if (isAccessRefusal(f)) this.access.add(f.docId);
    else this.backoff.failed(f);
    if (!this.grace.record(f.docId, f.reason, f.kind, f.permanent)) return;
    const path = f.relPath ?? null;
    this.report?.(f.kind === 'shrink-held' ? 'warn' : 'error', failureEvent(f), `${path ?? f.docId} — ${f.reason}`, f.docId, path);
  }
  /** Left out of content runs, bulk pushes and empty probes. */
  waiting = (docId: string) => this.backoff.waiting(docId) || this.access.has(docId);
  /** Failed sends whose wait is over: the next run takes them again, pushed before or not. */
  due(): string[] {
    return [...this.owed].filter((id) => !this.waiting(id));
  }
  pushed(docId: string) {
    this.owed.delete(docId);
    this.backoff.clear(docId);
    this.access.pushed(docId);
    this.grace.confirmed(docId);
  }
  /** The channel's state; answers true when it came back and failures of the network were let go. */
  channelStatus(s: string) {
    const back = s === 'synced' && this.channel !== 'synced';
    this.channel = s;
    return back && this.backoff.clearTransient() > 0;
  }
  permissionChanged() {
    this.backoff.clear();
    this.access.permissionChanged();
  }
  retryAll() {
    this.backoff.clear();
    this.access.releaseAll();
  }
  retryDoc(docId: string) {
    this.backoff.clear(docId);
    this.access.delete(docId);
  }
  dispose() {
    this.backoff.dispose();
    this.access.dispose();
  }
}
