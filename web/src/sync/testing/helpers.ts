// Small pieces the sync tests share.
import type { CoordinatorDeps } from '../syncCoordinator';

/** A seeded random source, so that a failing schedule can be run again from its seed. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** What a coordinator under test needs besides its parts, doing nothing: no server host, an index never ready. */
export const quietCoordinatorDeps: Omit<CoordinatorDeps, 'makeParts'> = {
  serverHost: () => null,
  indexReady: () => new Promise(() => {}),
  sweepDeadDocs: async () => {},
  flushBridge: async () => {},
  readFile: async () => '',
  resetHistoryOnServer: async () => ({}),
  clearDocState: async () => {},
};
