import { availableParallelism } from 'node:os';
import { defineConfig } from 'vite';

export default defineConfig({
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell serves every file itself; no inlined assets or module-preload polyfill script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // the animation library marks its modules "use client"; that means nothing in a single-page app
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  // The graph's layout worker is a module file of its own under /assets/.
  worker: { format: 'es' },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // CI runs the suites side by side on two cores: a test that mounts an editor can take seconds there.
    testTimeout: 20_000,
    // Vitest leaves one core to its own process by default, which on two cores runs the files one at a
    // time; that process mostly waits, so give every core a worker.
    maxWorkers: Math.max(2, availableParallelism()),
  },
});
