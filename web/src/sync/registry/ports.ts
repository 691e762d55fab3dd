// What the registry is handed: the server's registry calls, the vault on disk
// and the sync host it reports to and asks.
import type { TreeNode } from '../../ipc';
import type { RemovalDisk, ReviewKind } from '../inbound';
import type { StateVector } from '../planner';

export type Json = Record<string, unknown>;

export interface RegistryApi {
  listVaults(): Promise<unknown>;
  createVault(body: Json): Promise<unknown>;
  listFolderRegistry(vaultId: string): Promise<{ folders: Json[]; tombstones: unknown[] | null }>;
  listNoteRegistryPaged(vaultId: string, o: { limit?: number }): Promise<{ notes: Json[]; tombstones: unknown[] | null; hiddenContent?: boolean; canCreateRoot?: boolean }>;
  createFolder(body: Json): Promise<unknown>;
  updateFolder(id: string, patch: Json): Promise<unknown>;
  deleteFolder(id: string): Promise<unknown>;
  createNote(body: Json): Promise<Json>;
  batchCreateFolders?(vaultId: string, items: Json[]): Promise<Json[]>;
  batchCreateNotes?(vaultId: string, items: Json[]): Promise<Json[]>;
  updateNote(id: string, patch: Json): Promise<unknown>;
  deleteNote(id: string): Promise<unknown>;
  accessCheck?(vaultId: string, ids: string[]): Promise<string[]>;
}

export interface RegistryDisk extends RemovalDisk {
  getVaultConfig(): Promise<string | null>;
  setVaultConfig(text: string): Promise<void>;
  listTree(): Promise<TreeNode>;
  listNoteTitles(): Promise<{ id: string; path: string; title: string }[]>;
  readNote(path: string): Promise<string>;
  sha256(path: string): Promise<string | null>;
  writeNoteIfMissing(path: string, content: string): Promise<boolean>;
  /** Empty notes written where nothing lies and bound to their ids, many in one call. */
  materializeNotesBatch?(items: { relPath: string; docId: string }[]): Promise<{ relPath: string; created: boolean; rebound: boolean; error: string | null }[]>;
  rebindNoteId(path: string, docId: string): Promise<unknown>;
}

export interface RegistryHost {
  localUserId(): string | null;
  confirmVaultRoot(): Promise<boolean>;
  stale(): boolean;
  revocationAuthority(): boolean;
  authoritativeRevoked(): Set<string> | null;
  revocationRefused(ids: string[]): void;
  releaseDoc(docId: string): void | Promise<void>;
  notePathChanged(docId: string, from: string, to: string): void;
  noteRemoved(docId: string, path: string, copyPath: string | null, reason: 'deleted' | 'revoked', bulk: boolean): void;
  localText(docId: string): string | Promise<string>;
  localStateVector(docId: string): StateVector | null;
  recoverDeletedDoc(docId: string, path: string): void;
  materializeContent(docId: string, path: string): void;
  heldDocIds(): Set<string>;
  /** Whether a download will write this missing note with its content; `missing` counts the notes missing now. */
  bootstrapWillDeliver(docId: string, missing: number): boolean;
  fileRemoved(docId: string, path: string, copy: string | null): void;
  suppressBinaryDelete(path: string): void;
  recordReview(kind: ReviewKind | 'restoredFromServer' | 'renamedConflict', docId: string | null, path: string, detail: string): void;
  selfRevoked(docId: string): boolean;
  noteServerCreated?(ids: string[]): void;
  serverFeatures?(): ReadonlySet<string>;
  /** A note's first state for a create with content; `fresh` when built from the file alone. */
  buildNoteState?(docId: string, path: string): Promise<NoteSeed | null>;
  /** The file's text as a fresh first state, to be stored with others in one step; null leaves the note to `buildNoteState`. */
  readFreshSeed?(docId: string, path: string): Promise<FreshSeed | null>;
  /** Stores fresh first states as their notes' local state at once; answers the ids stored (not a note that holds state, nor one whose file changed). */
  storeFreshSeeds?(seeds: { docId: string; path: string; seed: FreshSeed }[]): Promise<Set<string>>;
  noteSeeded?(docId: string, sv: StateVector | null, seed: NoteSeed): void;
  /** Local and server states both matter; `losers` are local ids the server's ids replaced. */
  noteNeedsMerge?(ids: string[], losers: string[]): void;
  /** This device is about to move these notes' files: their writes under way end, and the later ones wait until the answer is called. */
  holdMoving?(docIds: string[]): Promise<() => void>;
}

export interface NoteSeed {
  state: Uint8Array;
  sha256: string;
  fresh: boolean;
}
/** A seed of the file's text alone, with that text. */
export interface FreshSeed extends NoteSeed {
  text: string;
  /** The state's vector, when known from building it. */
  stateVector?: Uint8Array;
}
