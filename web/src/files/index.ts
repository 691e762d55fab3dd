// Pure helpers about a vault's files, shared by every layer above the wire.
export { baseName, isAtOrUnder, joinPath, parentOf } from './paths';
export { EMPTY_SHA256 } from './hashes';
export { ACCESS_LABELS, ACCESS_ORDER, BatchingModeReader, decodeBoardModes, effectiveAccess, modeText } from './access';
export type { AccessMode, RulePermission, Timers } from './access';
export { copyBasePath, copyTitle, freeSiblingName, keepThenUndo, splitPath, stampTime } from './recovery';
export { localRegistry, provideTreeRegistry, treeRegistry } from './treeRegistry';
export type { RemovalAnswer, TreeRegistry } from './treeRegistry';
