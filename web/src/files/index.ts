// Pure helpers about a vault's files, shared by every layer above the wire.
export { baseName, isAtOrUnder, joinPath, parentOf } from './paths';
export { EMPTY_SHA256 } from './hashes';
