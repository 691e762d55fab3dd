// The graph's data: full loads with sequence numbers, and patches from the
// watcher's file changes where the change allows it.
import { useCallback, useEffect, useRef, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { buildGraph, EMPTY_GRAPH, type Graph } from './model';
import { collectChanges, emptyBatch, patchGraph } from './patch';

export const BATCH_DELAY_MS = 250;
export const EMPTY_RETRY_MS = 400;
export const EMPTY_RETRIES = 3;

export interface GraphData {
  graph: Graph;
  loading: boolean;
  error: string | null;
  refresh(): Promise<void>;
}

export function useGraphData(): GraphData {
  const vaultPath = useAppStore((s) => s.vault?.path ?? null);
  const titleCount = useAppStore((s) => Object.keys(s.titles).length);
  const [graph, setGraph] = useState<Graph>(EMPTY_GRAPH);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const graphRef = useRef(graph);
  const seq = useRef(0);
  const emptyTries = useRef(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  const apply = (g: Graph) => {
    graphRef.current = g;
    setGraph(g);
  };

  const load = useCallback(async (): Promise<void> => {
    const mine = ++seq.current;
    if (retryTimer.current) clearTimeout(retryTimer.current);
    retryTimer.current = null;
    setLoading(true);
    const epoch = useAppStore.getState().vault?.epoch;
    try {
      const [titles, edges] = await Promise.all([cmd.listNoteTitles(epoch), cmd.graphEdges()]);
      if (!live.current || mine !== seq.current) return;
      const g = buildGraph(titles, edges);
      apply(g);
      setError(null);
      setLoading(false);
      if (g.nodes.length > 0) emptyTries.current = 0;
      else if (emptyTries.current < EMPTY_RETRIES) {
        emptyTries.current++;
        retryTimer.current = setTimeout(() => void load(), EMPTY_RETRY_MS);
      }
    } catch (err) {
      if (!live.current || mine !== seq.current) return;
      if (cmd.isVaultMismatch(err)) return;
      setError(cmd.errorText(err));
      setLoading(false);
    }
  }, []);

  const patch = useCallback(async (paths: string[]): Promise<void> => {
    const mine = seq.current;
    const metas = await Promise.all(paths.map((p) => cmd.getNoteMeta(p)));
    if (mine !== seq.current) return;
    if (metas.some((m) => !m)) return load();
    const edges = await cmd.graphEdgesFor(metas.map((m) => m!.id));
    if (!live.current || mine !== seq.current) return;
    const next = patchGraph(graphRef.current, metas, edges);
    if (!next) return load();
    apply(next);
  }, [load]);

  useEffect(() => {
    live.current = true;
    emptyTries.current = 0;
    void load();
  }, [vaultPath, titleCount, load]);

  useEffect(() => {
    let batch = emptyBatch();
    let timer: ReturnType<typeof setTimeout> | null = null;
    let queue = Promise.resolve();
    const run = () => {
      timer = null;
      const b = batch;
      batch = emptyBatch();
      // One batch at a time, so a slower patch never lands over a newer one.
      queue = queue.then(() => (b.reload ? load() : patch([...b.paths]))).catch((err) => {
        if (!cmd.isVaultMismatch(err)) console.warn('[graph] update failed', cmd.errorText(err));
        return load();
      });
    };
    let off: (() => void) | undefined;
    let on = true;
    cmd.onFilesChanged((changes) => {
      if (!collectChanges(batch, changes)) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(run, BATCH_DELAY_MS);
    }).then((u) => (on ? (off = u) : u()), () => {});
    return () => {
      on = false;
      off?.();
      if (timer) clearTimeout(timer);
    };
  }, [load, patch]);

  useEffect(() => () => {
    live.current = false;
    seq.current++;
    if (retryTimer.current) clearTimeout(retryTimer.current);
  }, []);

  return { graph, loading, error, refresh: load };
}
