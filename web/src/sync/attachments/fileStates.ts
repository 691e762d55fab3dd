// Each file's sync state as the page shows it, published as patches.
import type { AttachmentDeps, FileState } from './deps';

export class FileStates {
  private states = new Map<string, FileState>();
  constructor(private readonly d: AttachmentDeps) {}

  set(path: string, st: FileState | null) {
    if ((this.states.get(path) ?? null) === st) return;
    if (st) this.states.set(path, st);
    else this.states.delete(path);
    this.d.onFileStates?.({ [path]: st });
  }
  /** Replaces every state; the paths left out are cleared. */
  publishAll(next: Map<string, FileState>) {
    const patch: Record<string, FileState | null> = {};
    for (const p of this.states.keys()) if (!next.has(p)) patch[p] = null;
    for (const [p, st] of next) if (this.states.get(p) !== st) patch[p] = st;
    this.states = next;
    if (Object.keys(patch).length) this.d.onFileStates?.(patch);
  }
  failed = () => [...this.states].filter(([, st]) => st === 'error').map(([p]) => p);
}
