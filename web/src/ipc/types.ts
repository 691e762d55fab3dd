// Shapes of the back end's answers, as the front end reads them.
export interface VaultInfo {
  path: string;
  name: string;
  epoch: number;
  timing?: unknown;
}
export interface RecentVault {
  path: string;
  name: string;
  openedAt?: number;
  lastOpened?: number;
}
export interface VaultStamp {
  path: string;
  organizationId?: string | null;
  [k: string]: unknown;
}
export interface SearchHit {
  id: string;
  path: string;
  title: string;
  snippet: string;
  kind: 'note' | 'file';
  ext?: string | null;
}
export interface Backlink {
  id?: string;
  path: string;
  title?: string;
  [k: string]: unknown;
}
export interface NoteMeta {
  id: string;
  path: string;
  title?: string;
  [k: string]: unknown;
}
export interface TreeNode {
  name: string;
  path: string;
  kind?: string;
  isDir?: boolean;
  children?: TreeNode[] | null;
  mtime?: number;
  [k: string]: unknown;
}
export interface NoteTitle {
  id: string;
  path: string;
  title: string;
}
export interface TagCount {
  tag: string;
  count: number;
}
export interface PropertyKeyCount {
  key: string;
  count: number;
}
export interface FileText {
  path: string;
  sha256: string;
  status: string;
  chars: number;
  text: string;
}
export interface FileRow {
  id: string;
  path: string;
  ext: string | null;
  kind: string | null;
  size: number;
}
export interface GraphEdge {
  source: string;
  target: string;
  [k: string]: unknown;
}
export type NoteWriteOutcome = 'written' | 'stale' | { [k: string]: unknown };
export type ImportResult = Record<string, unknown>;
export interface TrashCopy {
  stamp: string;
  relPath: string;
  [k: string]: unknown;
}
export type FileStat = Record<string, unknown>;
export interface HashEntry {
  relPath: string;
  size: number;
  sha256: string;
}
export interface IndexReady {
  epoch: number;
  ok: boolean;
  [k: string]: unknown;
}
export interface FileChange {
  path: string;
  kind: string;
  unchanged?: boolean;
  [k: string]: unknown;
}
