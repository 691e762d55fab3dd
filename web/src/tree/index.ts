// The file tree: its view, its store and the actions the app's layers call.
export { FileTree } from './FileTree';
export { renamePathExact, storeAttachment } from './actions';
export { useTreeStore } from './treeStore';
