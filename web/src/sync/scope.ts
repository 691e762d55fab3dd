// Which vault running work belongs to; replies of an ended scope are dropped.
export interface VaultScope {
  generation: number;
  orgId: string;
  vaultPath: string;
  vaultEpoch: number | null;
  serverVaultId: string | null;
  signal: AbortSignal;
  isCurrent(): boolean;
  abort(): void;
}

let current: VaultScope | null = null;
let generation = 0;

function make(orgId: string, vaultPath: string, vaultEpoch: number | null): VaultScope {
  const ctrl = new AbortController();
  const gen = ++generation;
  const scope: VaultScope = {
    generation: gen, orgId, vaultPath, vaultEpoch, serverVaultId: null, signal: ctrl.signal,
    isCurrent: () => current === scope,
    abort: () => {
      if (!ctrl.signal.aborted) ctrl.abort();
    },
  };
  return scope;
}

export const scopes = {
  begin(orgId: string, vaultPath: string, vaultEpoch: number | null): VaultScope {
    scopes.end();
    current = make(orgId, vaultPath, vaultEpoch);
    return current;
  },
  ensure(s: { orgId?: string; vaultPath: string; vaultEpoch?: number | null }): VaultScope {
    const epoch = s.vaultEpoch ?? null;
    if (current && current.vaultPath === s.vaultPath && current.vaultEpoch === epoch) return current;
    return scopes.begin(s.orgId ?? '', s.vaultPath, epoch);
  },
  end(): void {
    if (!current) return;
    const old = current;
    current = null;
    generation++;
    old.abort();
  },
  current: () => current,
  currentEpoch: () => current?.vaultEpoch ?? null,
  generation: () => generation,
  isCurrent: (s?: VaultScope | null) => !s || s.isCurrent(),
  detached(s: VaultScope): VaultScope {
    return { ...s, isCurrent: () => false, abort: () => {} };
  },
};
