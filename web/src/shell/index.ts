// The window's shell: the app the composition root renders.
export { App } from './App';
