// Size first, then bytes: the viewers' two reads, each dropped when the path changed meanwhile.
import { useEffect, useState } from 'react';
import { fileStat, readBinaryFile } from '../ipc';
import { useAppStore } from '../store';
import { assetUrl } from './assetUrl';

export type Load<T> = { state: 'loading' } | { state: 'done'; value: T } | { state: 'failed'; error: unknown };

// `failLog` names the failure once in the log when the run fails.
export function useAsync<T>(run: (() => Promise<T>) | null, deps: unknown[], failLog?: string): Load<T> {
  const [load, setLoad] = useState<Load<T>>({ state: 'loading' });
  useEffect(() => {
    if (!run) return;
    let live = true;
    setLoad({ state: 'loading' });
    run().then(
      (value) => live && setLoad({ state: 'done', value }),
      (error) => {
        if (!live) return;
        if (failLog) console.warn(`[preview] ${failLog}`, error);
        setLoad({ state: 'failed', error });
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return load;
}

const epoch = () => useAppStore.getState().vault?.epoch;
export const statSize = async (path: string) => (await fileStat(path, epoch())).size;
export const readBytes = (path: string) => readBinaryFile(path, epoch());

export function useFileSize(path: string): Load<number> {
  return useAsync(() => statSize(path), [path]);
}
export function useAssetUrl(abs: string): Load<string> {
  return useAsync(() => assetUrl(abs), [abs]);
}
export const decodeUtf8 = (bytes: Uint8Array) => new TextDecoder('utf-8').decode(bytes);
