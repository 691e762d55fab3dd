// Syntax colours of notes and code, shared by the editor and the code preview
// (both loaded on first use, so nothing here reaches the first paint).
export { codeHighlight, noteHighlight, noteHighlighting } from './highlight';
