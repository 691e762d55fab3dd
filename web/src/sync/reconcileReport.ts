// What sync did to the user's files (copies kept, files restored, notes removed
// by teammates), per vault, for the sync report view.
import { scopes } from './scope';
import { testSeam } from '../testSeam';

export interface ReportItemInput {
  kind: string;
  path: string;
  docId?: string;
  newPath?: string;
  detail?: string;
}
export interface ReportItem extends ReportItemInput {
  at: number;
  seeded: boolean;
}
interface Stored extends ReportItem {
  vault: string;
  drained: boolean;
}
type Listener = (items: ReportItem[]) => void;

// Kinds that only say the user could not read a document; dropped once access returns.
const ACCESS_KINDS = new Set(['deletedByTeammate', 'selfRevoked']);

function createReconcileReport(currentVault: () => string) {
  let stored: Stored[] = [];
  const listeners = new Set<Listener>();

  const view = (s: Stored): ReportItem => {
    const out: ReportItem = { kind: s.kind, path: s.path, at: s.at, seeded: s.seeded };
    if (s.docId !== undefined) out.docId = s.docId;
    if (s.newPath !== undefined) out.newPath = s.newPath;
    if (s.detail !== undefined) out.detail = s.detail;
    return out;
  };
  const items = () => {
    const v = currentVault();
    return stored.filter((s) => s.vault === v).map(view);
  };
  const tell = () => {
    const list = items();
    for (const l of [...listeners]) {
      try {
        l(list);
      } catch (err) {
        console.warn('[reconcileReport] listener threw', err);
      }
    }
  };
  const same = (a: Stored, b: Stored) =>
    a.vault === b.vault && a.kind === b.kind && a.path === b.path && a.docId === b.docId &&
    a.newPath === b.newPath && a.detail === b.detail && a.at === b.at;

  return {
    record(item: ReportItemInput, opts: { at?: number; seeded?: boolean } = {}): void {
      const at = typeof opts.at === 'number' && Number.isFinite(opts.at) && opts.at > 0 ? opts.at : Date.now();
      const entry: Stored = { ...item, at, seeded: !!opts.seeded, vault: currentVault(), drained: false };
      if (entry.seeded && stored.some((s) => s.seeded && same(s, entry))) return;
      stored.push(entry);
      tell();
    },
    items,
    drain(): ReportItem[] {
      const v = currentVault();
      const out: ReportItem[] = [];
      for (const s of stored) {
        if (s.vault !== v || s.drained) continue;
        s.drained = true;
        out.push(view(s));
      }
      return out;
    },
    subscribe(l: Listener): () => void {
      listeners.add(l);
      try {
        l(items());
      } catch (err) {
        console.warn('[reconcileReport] listener threw', err);
      }
      return () => listeners.delete(l);
    },
    clear(vaultPath: string = currentVault()): void {
      const before = stored.length;
      stored = stored.filter((s) => s.vault !== vaultPath);
      if (stored.length !== before) tell();
    },
    forgetReadable(docIds: Iterable<string>): number {
      const ids = new Set(docIds);
      const v = currentVault();
      const gone = (s: Stored) =>
        s.vault === v && !s.seeded && s.docId !== undefined && ids.has(s.docId) &&
        (ACCESS_KINDS.has(s.kind) || (s.kind === 'keptLocally' && !(s.detail ?? '').startsWith('read-only')));
      const before = stored.length;
      stored = stored.filter((s) => !gone(s));
      const n = before - stored.length;
      if (n > 0) tell();
      return n;
    },
    vaultChanged: tell,
  };
}

export const reconcileReport = createReconcileReport(() => scopes.current()?.vaultPath ?? '');
declare module '../testSeam' {
  interface TestSeams {
    'reconcile report': { create: typeof createReconcileReport };
  }
}
testSeam('reconcile report', { create: createReconcileReport });
