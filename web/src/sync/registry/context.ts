// What the registry's passes share: its ports, its mappings and failures,
// and the retry and progress every pass uses alike.
import { is4xx } from '../planner';
import type { ProgressSink } from '../progressReporter';
import { withRetry } from '../retry';
import type { Timers } from '../timers';
import type { FailureLedger } from './failures';
import { ONE_STEP_CREATES } from './registryLimits';
import type { RegistryMappings } from './mappings';
import type { RegistryApi, RegistryDisk, RegistryHost } from './ports';

export interface RegistryContext {
  readonly api: RegistryApi;
  readonly disk: RegistryDisk;
  readonly host: RegistryHost;
  readonly t: Timers;
  readonly m: RegistryMappings;
  readonly failures: FailureLedger;
  /** Progress of the running pass; silent once the run went stale. */
  prog(): ProgressSink;
  /** Keeps a create in the work a delete waits for. */
  track<T>(p: Promise<T>): Promise<T>;
  /** Settles once the tracked work did, or after a while. */
  waitInFlight(): Promise<void>;
}

export const oneStep = (cx: RegistryContext) => !!cx.api.batchCreateNotes && !!cx.host.serverFeatures?.().has(ONE_STEP_CREATES);

export const retried = <T>(cx: RegistryContext, fn: () => Promise<T>) =>
  withRetry(fn, { isTerminal: is4xx, shouldStop: () => cx.host.stale(), sleep: (ms) => new Promise((r) => cx.t.setTimeout(r, ms)) });

/** A single create, retried like a batch; throws the last error. */
export async function once<T>(cx: RegistryContext, fn: () => Promise<T>): Promise<T> {
  const r = await retried(cx, fn);
  if (!r.ok) throw r.error;
  return r.value;
}

export const itemDone = (cx: RegistryContext, ok: boolean) => cx.prog().item(ok ? 'ok' : 'failed');
