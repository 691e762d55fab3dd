// The registry's sizes and waits.
import { OWN_DELETE_MS } from '../inbound';

export const REGISTRY = {
  pageSize: 5_000,
  concurrency: 6,
  ownMoveMs: 120_000,
  ownDeleteMs: OWN_DELETE_MS,
  inFlightWaitMs: 15_000,
  reportedFailures: 20,
  materializedCap: 20_000,
  heldBaseMs: 10 * 60_000,
  heldCapMs: 360 * 60_000,
  transientBaseMs: 60_000,
  transientCapMs: 60 * 60_000,
  noteBatch: 200,
  folderBatch: 500,
  materializeBatch: 200,
  stateBuilders: 4,
} as const;
/** Notes are created together with their first state. */
export const ONE_STEP_CREATES = 'notes-with-state';
