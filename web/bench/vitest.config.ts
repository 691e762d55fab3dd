import { defineConfig } from 'vite';

// Not part of `npm test`: run with `npx vitest run --config bench/vitest.config.ts`.
export default defineConfig({
  test: { environment: 'jsdom', include: ['bench/**/*.bench.test.ts'], testTimeout: 600_000 },
});
