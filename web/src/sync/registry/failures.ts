// What the registry could not sync: this pass's failures, and the holds that
// keep a refused or failing item out of the passes for a while, longer each
// time it fails again.
import { pathKey } from '../planner';
import type { Timers } from '../timers';
import { REGISTRY } from './registryLimits';

export type FailureKind = 'note' | 'folder' | 'inbound' | 'inbound-blocked' | 'orphan' | 'materialize' | 'rename' | 'trash';

export interface FailureRecord {
  kind: FailureKind;
  path: string;
  docId: string | null;
  reason: string;
  code: string | null;
}

const HELD_CODES = new Set(['no_write_access', 'root_frozen']);
const HELD_NOTE_CODES = new Set(['path_folder_mismatch', 'doc_id_conflict', 'invalid_state', 'too_large', 'note_too_large']);

export const holdDelayMs = (transient: boolean, attempts: number) =>
  transient
    ? Math.min(REGISTRY.transientBaseMs * 2 ** (attempts - 1), REGISTRY.transientCapMs)
    : Math.min(REGISTRY.heldBaseMs * 2 ** (attempts - 1), REGISTRY.heldCapMs);

export const DELETED_BY_MEMBER = 'deleted on the server by another member — kept on this device, no longer synced';

interface Hold {
  failure: FailureRecord;
  at: number;
  attempts: number;
  baseMs: number;
}

export class FailureLedger {
  private list: FailureRecord[] = [];
  private holds = new Map<string, Hold>();
  private deletedNotified = new Set<string>();
  private hidden = new Set<string>();
  /** When the last pass weighed the holds: what it passed over waits from then. */
  private weighedAt = -Infinity;
  onFailure: ((f: FailureRecord) => void) | null = null;

  constructor(private readonly t: Timers) {}

  failures = () => [...this.list];
  hasFailures = () => this.list.length > 0;
  any = (pred: (f: FailureRecord) => boolean) => this.list.some(pred);
  heldRefusals = () => [...this.holds.values()].filter((h) => HELD_CODES.has(h.failure.code ?? '')).map((h) => h.failure);
  /** Not readable for this user: left out of the passes. */
  isHidden = (path: string) => this.hidden.has(pathKey(path));

  /** A pass starts: its failures are listed afresh. */
  startPass() {
    this.weighedAt = this.t.now();
    this.list = [];
  }
  weighed() {
    this.weighedAt = this.t.now();
  }
  /** The item went through: nothing is left to retry. */
  release(path: string) {
    if (this.holds.size) this.holds.delete(pathKey(path));
  }
  retryAll() {
    for (const h of this.holds.values()) h.at = -Infinity;
  }
  private ends = (h: Hold) => h.at + holdDelayMs(h.baseMs === REGISTRY.transientBaseMs, h.attempts);
  isHeld(path: string) {
    const h = this.holds.get(pathKey(path));
    return !!h && this.t.now() < this.ends(h);
  }
  /** When an item the last pass passed over may go again; null when none waits. A pass must follow then: nothing else asks for one. */
  nextDue(): number | null {
    let next: number | null = null;
    for (const h of this.holds.values()) {
      const end = this.ends(h);
      if (end > this.weighedAt && (next == null || end < next)) next = end;
    }
    return next;
  }

  record(f: FailureRecord, o: { holdTransient?: boolean } = {}): 'ok' | 'failed' {
    if (f.code === 'not_readable' && (f.kind === 'note' || f.kind === 'folder')) {
      this.hidden.add(pathKey(f.path));
      return 'ok';
    }
    if (f.code === 'note_deleted' && f.kind === 'note') {
      if (this.deletedNotified.has(pathKey(f.path))) return 'ok';
      this.deletedNotified.add(pathKey(f.path));
      f = { ...f, reason: DELETED_BY_MEMBER };
    }
    const held = (f.kind === 'note' || f.kind === 'folder') && (HELD_CODES.has(f.code ?? '') || (f.kind === 'note' && HELD_NOTE_CODES.has(f.code ?? '')));
    if (held || o.holdTransient) {
      const k = pathKey(f.path);
      const h = this.holds.get(k);
      if (h) {
        h.failure = f;
        h.attempts++;
        h.at = this.t.now();
        return 'failed';
      }
      this.holds.set(k, { failure: f, at: this.t.now(), attempts: 1, baseMs: held ? REGISTRY.heldBaseMs : REGISTRY.transientBaseMs });
    }
    this.list.push(f);
    if (this.list.length <= REGISTRY.reportedFailures) {
      console.warn(`[registry] ${f.kind} ${f.path} failed — ${f.reason}`);
      this.onFailure?.(f);
    }
    return 'failed';
  }

  reset() {
    this.holds.clear();
    this.list = [];
  }
}
