// Reload and relaunch, each after the open note's pending writes are on disk.
import { relaunch } from '../ipc';
import { noteBridges } from '../bridge';

async function flushFirst() {
  try {
    await noteBridges().flushBeforeReload();
  } catch {
    console.warn('flush before reload failed');
  }
}

export async function reloadAfterFlush(reload: () => void = () => location.reload()): Promise<void> {
  await flushFirst();
  reload();
}

export async function relaunchApp(): Promise<void> {
  await flushFirst();
  try {
    await relaunch();
  } catch {
    console.warn('[updater] relaunch failed');
  }
}
