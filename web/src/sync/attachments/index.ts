// The attachment side of the sync engine: the vault's parts the app wires,
// and the pass itself for the benches.
export { attachmentPartsFor, readBlobs } from './parts';
export { AttachmentSync } from './attachmentSync';
export type { AttachmentDeps } from './deps';
export { RefusalMemory } from './refusals';
