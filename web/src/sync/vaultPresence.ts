// Who views which note of the vault: this device's record sent on the vault
// channel, and the other users' records from it.
import type { PresenceFields } from '../server';
import { presenceColor } from './presence';

export interface VaultViewer {
  userId: string;
  docId: string;
  name: string;
  color: string;
  status: string;
}

export const PRESENCE_REMAP_MS = 150;

export interface VaultPresenceDeps {
  me: { id: string; name: string };
  send(p: PresenceFields): void;
  publish(list: VaultViewer[]): void;
  docIdOf(path: string): string | null;
  warn?(text: string): void;
  setTimeout?(fn: () => void, ms: number): unknown;
  clearTimeout?(h: unknown): void;
}

export class VaultPresence {
  private readonly others = new Map<string, VaultViewer>();
  private viewing: string | null = null;
  private status = 'online';
  private last = '';
  private timer: unknown = null;
  private readonly warned = new Set<string>();
  private stopped = false;

  constructor(private readonly d: VaultPresenceDeps) {}

  /** The local record as the channel should carry it. */
  record(): PresenceFields {
    let docId: string | null = null;
    if (this.viewing && this.status !== 'invisible') {
      docId = this.d.docIdOf(this.viewing);
      if (!docId && !this.warned.has(this.viewing)) {
        this.warned.add(this.viewing);
        this.d.warn?.(`[presence] no server doc_id for "${this.viewing}" — announcing nothing. Teammates won't see this note on their sidebar until the registry maps it.`);
      }
    }
    return { docId, name: this.d.me.name, color: presenceColor(this.d.me.id), status: this.status };
  }

  /** Sends the record when it changed, or always when forced (a fresh channel). */
  announce(force = false) {
    if (this.stopped) return;
    const r = this.record();
    const key = JSON.stringify(r);
    if (!force && key === this.last) return;
    this.last = key;
    this.d.send(r);
  }

  setViewing(path: string | null) {
    this.viewing = path;
    this.announce();
  }

  setStatus(status: string) {
    this.status = status || 'online';
    this.announce();
  }

  /** The registry's mapping changed: the viewed note may have its id now. */
  mappingChanged() {
    if (this.stopped || this.timer !== null) return;
    this.timer = (this.d.setTimeout ?? setTimeout)(() => {
      this.timer = null;
      this.announce();
    }, PRESENCE_REMAP_MS);
  }

  /** Another user's record: replaces theirs; one with no document removes them. */
  remote(p: { userId: string; docId: string | null; name: string; color: string; status: string }) {
    if (this.stopped || !p.userId || p.userId === this.d.me.id) return;
    if (p.docId) this.others.set(p.userId, { userId: p.userId, docId: p.docId, name: p.name, color: p.color, status: p.status });
    else if (!this.others.delete(p.userId)) return;
    this.d.publish([...this.others.values()]);
  }

  /** The channel left `synced`: what others view is no longer known. */
  clearRemote() {
    if (!this.others.size) return;
    this.others.clear();
    this.d.publish([]);
  }

  stop() {
    this.stopped = true;
    if (this.timer !== null) (this.d.clearTimeout ?? clearTimeout)(this.timer as ReturnType<typeof setTimeout>);
    this.timer = null;
    this.others.clear();
    this.d.publish([]);
  }
}
