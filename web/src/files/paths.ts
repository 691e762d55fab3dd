// Vault-relative paths: "/" separated, no leading slash, "" for the root.
export const parentOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
export const baseName = (p: string) => p.slice(p.lastIndexOf('/') + 1);
export const joinPath = (folder: string, name: string) => (folder ? `${folder}/${name}` : name);
export const isAtOrUnder = (p: string, root: string) => p === root || p.startsWith(root + '/');
