// Records the vault registry keeps about items it could not sync.
export type FailureKind = 'note' | 'folder' | 'inbound' | 'inbound-blocked' | 'orphan' | 'materialize' | 'rename' | 'trash';

export interface FailureRecord {
  kind: FailureKind;
  path: string;
  docId: string | null;
  reason: string;
  code: string | null;
}
