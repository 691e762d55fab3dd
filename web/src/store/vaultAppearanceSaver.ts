// Saving vault-wide appearance defaults: shown at once, sliders sent 300 ms
// after the last move, and put back when the server refuses.
import type { VaultAppearance } from './appearance';
import type { Appearance } from './preferences';
import type { Timers } from '../files';

export const SLIDER_SEND_MS = 300;
export const APPEARANCE_KEYS: readonly (keyof Appearance)[] = ['theme', 'autoColors', 'contentWidth', 'textSize', 'lineNumbers', 'properties'];
const SLIDER_KEYS = new Set<string>(['contentWidth', 'textSize']);

export function appearanceFailure(err: unknown): string {
  const o = err && typeof err === 'object' ? (err as { body?: unknown; message?: unknown }) : {};
  const body = o.body && typeof o.body === 'object' ? (o.body as Record<string, unknown>) : null;
  let reason = typeof o.message === 'string' && o.message ? o.message : String(err);
  if (body && (body.error === 'invalid_appearance' || body.code === 'invalid_appearance')) {
    const key = typeof body.key === 'string' ? body.key : typeof body.field === 'string' ? body.field : null;
    reason = key ? `the server refused "${key}"` : 'the server refused a value';
  }
  return `Couldn't save the vault's appearance, so it was put back: ${reason}.`;
}

export interface SaverHost {
  current(): VaultAppearance | null;
  show(next: VaultAppearance): void;
  send(patch: Partial<Appearance>): Promise<VaultAppearance | null>;
  failed(text: string): void;
}

export class VaultAppearanceSaver {
  private pending: Partial<Appearance> = {};
  private timer: unknown = null;
  private revision = 0;
  constructor(private host: SaverHost, private timers: Timers) {}

  change(patch: Partial<Appearance>) {
    const keys = (Object.keys(patch) as (keyof Appearance)[]).filter((k) => APPEARANCE_KEYS.includes(k));
    if (!keys.length) return;
    const before = this.host.current() ?? {};
    const clean: Partial<Appearance> = {};
    for (const k of keys) (clean as Record<string, unknown>)[k] = patch[k];
    this.host.show({ ...before, ...clean });
    this.revision++;
    Object.assign(this.pending, clean);
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    if (keys.every((k) => SLIDER_KEYS.has(k))) this.timer = this.timers.set(() => void this.flush(before), SLIDER_SEND_MS);
    else void this.flush(before);
  }

  /** Sends what waits at once (leaving the page). */
  flushNow() {
    if (this.timer === null) return;
    this.timers.clear(this.timer);
    this.timer = null;
    void this.flush(this.host.current() ?? {});
  }

  private async flush(before: VaultAppearance) {
    this.timer = null;
    const patch = this.pending;
    this.pending = {};
    if (!Object.keys(patch).length) return;
    const rev = this.revision;
    try {
      const saved = await this.host.send(patch);
      if (rev === this.revision && saved) this.host.show(saved);
    } catch (err) {
      if (rev === this.revision) this.host.show(before);
      this.host.failed(appearanceFailure(err));
    }
  }
}
