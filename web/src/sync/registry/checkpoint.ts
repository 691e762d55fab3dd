// The registry's checkpoint in the vault config: what it knew at the last
// write, so the next start can work before the server answers.
import { svFromBase64 } from '../planner';
import type { RegistryMappings } from './mappings';
import type { RegistryDisk } from './ports';

export interface Checkpoint {
  organizationId: string;
  serverVaultId: string;
  docs?: Record<string, string>;
  folders?: Record<string, string>;
  files?: Record<string, string>;
  filesConfirmed?: string[];
  fileBases?: Record<string, string>;
  revokedFolders?: Record<string, string>;
  pushed?: string[];
  ackedSv?: Record<string, string>;
  unhydratedPlaceholders?: string[];
  baseline?: Record<string, string>;
  authored?: { userId: string; docIds: string[] };
  bootstrap?: unknown;
}

export const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const listOf = (s: Set<string>) => (s.size ? [...s].sort() : undefined);
// A map as JSON text, keys in order, built as text: a large vault's checkpoint
// is taken often during a first sync, and an object built first costs twice.
const objText = (m: Map<string, string>) => {
  const keys = [...m.keys()].sort();
  let s = '{';
  for (let i = 0; i < keys.length; i++) s += `${i ? ',' : ''}${JSON.stringify(keys[i])}:${JSON.stringify(m.get(keys[i]))}`;
  return `${s}}`;
};
const mapOf = (o: unknown) => new Map(Object.entries(o && typeof o === 'object' ? (o as Record<string, unknown>) : {}).filter((e): e is [string, string] => typeof e[1] === 'string'));
const setOf = (v: unknown) => new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** Notes the server has not taken yet, by the checkpoint alone: not registered, or registered and never confirmed. */
export function notesNotOnServer(checkpoint: unknown, notePaths: readonly string[]): number {
  const cp = (checkpoint && typeof checkpoint === 'object' ? checkpoint : {}) as Checkpoint;
  const docs = cp.docs && typeof cp.docs === 'object' ? cp.docs : {};
  const pushed = new Set(Array.isArray(cp.pushed) ? cp.pushed : []);
  let n = 0;
  for (const p of notePaths) {
    const id = Object.hasOwn(docs, p) ? docs[p] : undefined;
    if (typeof id !== 'string' || !pushed.has(id)) n++;
  }
  return n;
}

export function checkpointText(m: RegistryMappings): string | null {
  if (!m.serverVaultId || !m.orgId) return null;
  const parts = [`"organizationId":${JSON.stringify(m.orgId)}`, `"serverVaultId":${JSON.stringify(m.serverVaultId)}`];
  const map = (key: keyof Checkpoint, v: Map<string, string> | null) => v?.size && parts.push(`"${key}":${objText(v)}`);
  const value = (key: keyof Checkpoint, v: unknown) => v !== undefined && parts.push(`"${key}":${JSON.stringify(v)}`);
  map('docs', m.byPath);
  map('folders', m.folderByPath);
  map('files', m.fileByPath);
  value('filesConfirmed', listOf(m.filesConfirmed));
  map('fileBases', m.fileBases);
  map('revokedFolders', m.revokedFolders);
  value('pushed', listOf(m.pushed));
  map('ackedSv', m.ackedSvs);
  value('unhydratedPlaceholders', listOf(m.unhydrated));
  map('baseline', m.baselineVaultId === m.serverVaultId ? m.baselineDocs : null);
  value('authored', m.authoredBy && m.authored.size ? { userId: m.authoredBy, docIds: [...m.authored].sort() } : undefined);
  value('bootstrap', m.bootstrap ?? undefined);
  return `{${parts.join(',')}}`;
}

/** Takes a checkpoint's mappings in; `me` keeps what this user authored. */
export function adoptCheckpoint(m: RegistryMappings, cp: Checkpoint, me: string | null) {
  m.serverVaultId = cp.serverVaultId;
  for (const [p, id] of mapOf(cp.docs)) m.mapNote(p, id);
  for (const [p, id] of mapOf(cp.folders)) m.folderByPath.set(p, id);
  for (const [p, id] of mapOf(cp.files)) m.fileByPath.set(p, id);
  for (const [p, id] of mapOf(cp.revokedFolders)) m.revokedFolders.set(p, id);
  for (const id of setOf(cp.filesConfirmed)) m.filesConfirmed.add(id);
  for (const [id, sha] of mapOf(cp.fileBases)) m.fileBases.set(id, sha);
  for (const id of setOf(cp.pushed)) m.pushed.add(id);
  for (const [id, sv] of mapOf(cp.ackedSv)) {
    const a = svFromBase64(sv);
    if (a) m.recordAck(id, a);
  }
  for (const id of setOf(cp.unhydratedPlaceholders)) m.unhydrated.add(id);
  m.baselineDocs = mapOf(cp.baseline);
  m.baselineVaultId = cp.serverVaultId;
  if (cp.authored && me && cp.authored.userId === me) {
    m.authoredBy = me;
    for (const id of setOf(cp.authored.docIds)) m.authored.add(id);
  }
  if (cp.bootstrap) m.bootstrap = cp.bootstrap;
}

/** The checkpoint as the vault config holds it; an unchanged text is not written again, nor one of a stale run. */
export class CheckpointFile {
  private lastWritten: string | null = null;
  constructor(
    private readonly disk: RegistryDisk,
    private readonly stale: () => boolean,
  ) {}

  async write(text: string | null) {
    if (text == null || text === this.lastWritten || this.stale()) return;
    await this.disk.setVaultConfig(text);
    this.lastWritten = text;
  }
  async read(): Promise<Checkpoint | null> {
    try {
      const text = await this.disk.getVaultConfig();
      if (!text) return null;
      const cp = JSON.parse(text) as Checkpoint;
      if (!cp || typeof cp !== 'object' || !str(cp.serverVaultId)) return null;
      this.lastWritten = text;
      return cp;
    } catch {
      return null;
    }
  }
}
