// The composition root: the wiring main.tsx runs before the first render.
export { wireApp } from './wiring';
