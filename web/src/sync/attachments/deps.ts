// What the attachment sync needs from the disk, the server and the registry.
import type { LocalFile, ServerBlob } from './plan';
import type { RefusalMemory } from './refusals';

export type FileState = 'queued' | 'syncing' | 'synced' | 'error';
export interface FileTextAnswer {
  sha256: string;
  status: string;
  chars: number;
  text: string;
}

export interface AttachmentDeps {
  isCurrent(): boolean;
  refusals: RefusalMemory;
  baseUrl(): string;
  authHeaders(): Record<string, string>;
  listLocal(): Promise<LocalFile[]>;
  readLocal(path: string): Promise<Uint8Array>;
  writeLocal(path: string, bytes: Uint8Array): Promise<unknown>;
  writeTreeLocal(path: string, bytes: Uint8Array): Promise<unknown>;
  listServer(): Promise<ServerBlob[]>;
  listFileTombstones?(): Promise<string[]>;
  uploadServer(a: { relPath: string; bytes: Uint8Array; mime: string; docId?: string; baseSha?: string }): Promise<Record<string, unknown>>;
  downloadServer(blobId: string): Promise<Uint8Array>;
  createIntent?(intent: Record<string, unknown>): Promise<Record<string, unknown>>;
  completeUpload(url: string, body: Record<string, unknown>): Promise<Record<string, unknown>>;
  requestParts(url: string, parts: number[]): Promise<{ parts: unknown[] }>;
  downloadUrl?(blobId: string): Promise<{ url: string; direct?: boolean }>;
  fetchBytes(url: string, headers: Record<string, string>): Promise<Uint8Array>;
  putBytes(a: { url: string; method?: string; headers?: Record<string, string>; bytes: Uint8Array }): Promise<{ status: number; etag: string | null }>;
  putFile?(path: string, url: string, o: { method?: string; headers?: Record<string, string>; range?: { start: number; end: number } }): Promise<{ status: number; etag?: string | null }>;
  fetchToFile?(url: string, path: string, o: { headers: Record<string, string>; expectedSha256: string; tree: boolean }): Promise<unknown>;
  knownFileId(path: string): string | null;
  rememberFileId(path: string, id: string, o?: { authored?: boolean }): void;
  forgetFileId?(path: string): void;
  moveFileId?(from: string, to: string): void;
  /** The server registers a tree file's row with its bytes. */
  filesWithBytes?(): boolean;
  /** The index's file ids by path. */
  localFileIds?(): Promise<Map<string, string>>;
  registerFile?(a: { relPath: string; id?: string }): Promise<Record<string, unknown>>;
  registerFiles?(items: Record<string, unknown>[]): Promise<Record<string, unknown>[]>;
  fileText?(path: string): Promise<FileTextAnswer | null>;
  uploadText?(blobId: string, body: Record<string, unknown>): Promise<unknown>;
  onFileStates?(patch: Record<string, FileState | null>): void;
  confirmFileBytes(path: string): void;
  fileBase(id: string): string | null;
  setFileBase(id: string, sha: string): void;
  markMaterialized(path: string): void;
  keepLocalCopy?(path: string): Promise<string>;
  removeLocal?(path: string): Promise<unknown>;
  isDeletePending(path: string): boolean;
  /** A delete window or a folder move has not settled: a file without a row may be one half of a rename. */
  isRenamePending?(path: string): boolean;
  notify(text: string, tone: 'error' | 'info'): void;
  recordReview?(docId: string, path: string, detail: string): void;
}
