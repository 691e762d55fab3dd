// What the tree tells the vault registry. A vault that is not synced has no
// registry: renames and removals do nothing and every removal is accepted.
export interface RemovalAnswer {
  path: string;
  status: string;
  reason?: string;
}

export interface TreeRegistry {
  synced(): boolean;
  renamePath(from: string, to: string): Promise<void>;
  /**
   * The notes at or under `path` are about to move on disk: sync's writes of them settle, and
   * wait from the answer on until it is called, once `renamePath` told the move (or it failed).
   */
  holdMoving(path: string): Promise<() => void>;
  registerFolder(path: string, name: string): Promise<void>;
  registerNote(path: string, title: string, docId: string): Promise<void>;
  deletePath(path: string): Promise<void>;
  deletePaths(paths: string[]): Promise<RemovalAnswer[]>;
  isAuthoredByMe(path: string, isDir: boolean): boolean;
  /** The server knows the folder or note at this path. */
  knows(path: string, isDir: boolean): boolean;
}

export const localRegistry: TreeRegistry = {
  synced: () => false,
  renamePath: async () => {},
  holdMoving: async () => () => {},
  registerFolder: async () => {},
  registerNote: async () => {},
  deletePath: async () => {},
  deletePaths: async (paths) => paths.map((path) => ({ path, status: 'deleted' })),
  isAuthoredByMe: () => true,
  knows: () => false,
};

// the composition root hands in where the open vault's registry is found, once at start-up
let current: () => TreeRegistry = () => localRegistry;
export const treeRegistry = () => current();
export const provideTreeRegistry = (source: () => TreeRegistry) => void (current = source);
