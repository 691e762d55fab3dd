// The editor's surface for the shell, the tree, the previews and the
// composition root. The editor itself (Editor, the review and recovery tabs)
// loads on first use through its own files, never through this index, so
// nothing re-exported here may pull CodeMirror onto the first paint.
export { assetUrl } from './assets';
export { provideEditorBridges } from './bridges';
export { insertTarget } from './insertTarget';
export { findOpenEditorView } from './openViews';
export { safeColor, safeName } from './peers';
export { deleteCopy, restoreCopyAsNewNote, restoreCopyIntoNote, sourceErrorText } from './recoveryOps';
export { useReviewItems } from './useReviewItems';
