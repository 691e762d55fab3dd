// The one way tests reach a module's private state. A module that keeps state
// across calls registers, under its own name, how to reset it and what a test
// may stand in for; only tests look a seam up, the app never does.

/** Each module adds its seam's shape here (`declare module`), under its name. */
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export interface TestSeams {}

const seams = new Map<keyof TestSeams, unknown>();

export function testSeam<K extends keyof TestSeams>(name: K, seam: TestSeams[K]) {
  seams.set(name, seam);
}

/** The seam a loaded module registered; a module not loaded yet has none. */
export function seamOf<K extends keyof TestSeams>(name: K): TestSeams[K] {
  const s = seams.get(name);
  if (!s) throw new Error(`no test seam "${String(name)}": its module is not loaded`);
  return s as TestSeams[K];
}
