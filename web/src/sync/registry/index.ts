// The vault registry and what its callers hand it.
export { notesNotOnServer } from './checkpoint';
export type { FailureRecord } from './failures';
export { ONE_STEP_CREATES } from './registryLimits';
export type { FreshSeed, NoteSeed, RegistryApi, RegistryDisk, RegistryHost } from './ports';
export { sha256Text } from './sha256Text';
export { VaultRegistry } from './vaultRegistry';
