// An organisation's logo from the server or a channel frame shows only when it
// is a valid vault-icon value; anything else shows the default preset.
import { derivedVaultIcon, parseVaultIcon, type VaultIcon } from '../sync/appearance';
