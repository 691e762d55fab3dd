// What the app store asks of the file tree above it. The tree's stores import
// the app store, so the composition root hands these in at start-up.
export interface TreeHooks {
  setHome(docId: string): void;
  applyVaultColors(colors: Record<string, string>): void;
  renamePathExact(path: string, next: string): Promise<void>;
}

const unwired = () => Promise.reject(new Error('the file tree is not wired to the app store'));
let hooks: TreeHooks = {
  setHome: () => void unwired(),
  applyVaultColors: () => {},
  renamePathExact: unwired,
};
export const provideTreeHooks = (h: TreeHooks) => void (hooks = h);
export const treeHooks = () => hooks;
