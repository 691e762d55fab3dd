// The note bridge: keeps each note file and its Yjs document in step. Below
// the store and beside the sync engine, which opens bridges of its own; what
// it needs from above (the open vault, notices, read-only handling) is handed in.
export { NoteBridge, provideReadOnlyEdits, readOnlyDocs } from './noteBridge';
export type { BridgeIo, ReadOnlyEditHandler } from './noteBridge';
export { BridgeManager, noteBridges, provideNoteBridges, rewriteDelayMs } from './manager';
export type { NoteBridgeManager } from './manager';
export { closeForEditor, openForEditor } from './editorOpen';
export { readNoteToOpen } from './handover';
export { largeTextJson, onRecoveryReport, registerAttribution, sha256Hex, vaultBridgeIoFor } from './vaultIo';
