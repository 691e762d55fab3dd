// The graph view: the vault's notes as a living network; a click opens a note.
import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { Spinner, onDragRegionMouseDown } from '../ui';
import { readThemeColors, type LegendEntry } from './colors';
import { countsText } from './model';
import { GraphScene, type SceneStatus } from './scene';
import {
  APPEARANCE_KEYS, COLOR_MODES, DEFAULT_SETTINGS, FORCE_KEYS, SLIDERS, formatSliderValue, readSettings, writeSettings,
  type GraphSettings, type Slider,
} from './settings';
import type { WorkerLike } from './SimulationClient';
import { useGraphData } from './useGraphData';
import './graph.css';

// A module worker from /assets/, loaded by its URL (the policy has no blob: workers).
const createWorker: (() => WorkerLike) | null = typeof Worker === 'function'
  ? () => new Worker(new URL('./simWorker.ts', import.meta.url), { type: 'module', name: 'graph-layout' })
  : null;

const REFRESH_SPIN_MS = 700;

export default function GraphView({ onClose }: { onClose: () => void }) {
  const { graph, loading, error, refresh } = useGraphData();
  const [settings, setSettings] = useState<GraphSettings>(readSettings);
  const [status, setStatus] = useState<SceneStatus | null>(null);
  const [panel, setPanel] = useState(false);
  const [spinning, setSpinning] = useState(false);
  const [fallback, setFallback] = useState<string | null>(null);
  const openNotePath = useAppStore((s) => s.openNotePath);
  const stage = useRef<HTMLDivElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const diag = useRef<HTMLDivElement>(null);
  const scene = useRef<GraphScene | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  useEffect(() => {
    const s = new GraphScene({
      container: stage.current!,
      tooltip: tip.current!,
      diag: diag.current!,
      settings: settingsRef.current,
      createWorker,
      onStatus: setStatus,
      onOpen: (path) => {
        void useAppStore.getState().openNoteByPath(path);
        closeRef.current();
      },
    });
    scene.current = s;
    setFallback(s.mode === '2d' ? s.fallbackError ?? '' : null);
    const themeWatch = new MutationObserver(() => s.setTheme(readThemeColors()));
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => {
      themeWatch.disconnect();
      s.dispose();
      scene.current = null;
    };
  }, []);

  useEffect(() => scene.current?.setGraph(graph), [graph]);
  useEffect(() => scene.current?.setSettings(settings), [settings]);
  useEffect(() => scene.current?.setOpenPath(openNotePath), [openNotePath, graph]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const update = (patch: Partial<GraphSettings>) => {
    const next = { ...settingsRef.current, ...patch, scope: 'global' as const };
    settingsRef.current = next;
    writeSettings(next);
    setSettings(next);
  };

  const onRefresh = async () => {
    scene.current?.connectWorker();
    setSpinning(true);
    const start = performance.now();
    try {
      await refresh();
    } finally {
      const left = REFRESH_SPIN_MS - (performance.now() - start);
      setTimeout(() => setSpinning(false), Math.max(0, left));
    }
  };

  const shown = status?.shown ?? 0;
  const loaded = !loading || graph.nodes.length > 0;
  let state: React.ReactNode = null;
  if (error) {
    state = (
      <div className="graph-state" role="alert">
        <strong>Couldn't load the graph</strong>
        <span className="graph-state-detail">{error}</span>
      </div>
    );
  } else if (!loaded) {
    state = <div className="graph-state" role="status">Loading graph…</div>;
  } else if (status?.arranging != null) {
    state = (
      <div className="graph-state" role="status">
        <Spinner size="sm" tone="accent" />
        <span>Arranging {status.arranging} notes…</span>
      </div>
    );
  } else if (shown === 0) {
    state = (
      <div className="graph-state graph-empty">
        <strong>Your graph is empty</strong>
        <span>Write a note, then link notes with <code>[[wikilinks]]</code> to grow a living map of your ideas.</span>
      </div>
    );
  }

  return (
    <div className="graph-view" role="dialog" aria-label="Graph view">
      <div className="graph-stage" ref={stage} />
      <div className="graph-tooltip" ref={tip} hidden />
      <header className="graph-header" data-drag-region onMouseDown={onDragRegionMouseDown}>
        <h2 className="graph-title">Graph</h2>
        {status && loaded && !error && <span className="graph-counts">{countsText(shown, status.total, status.links)}</span>}
        <div className="graph-actions">
          <button type="button" className="graph-btn" title="Graph settings" aria-label="Graph settings" aria-pressed={panel}
            onClick={() => setPanel((p) => !p)}>⚙</button>
          <button type="button" className={`graph-btn${spinning ? ' is-spinning' : ''}`} title="Refresh graph" aria-label="Refresh graph"
            onClick={() => void onRefresh()}>↻</button>
          <button type="button" className="graph-btn" title="Close graph" aria-label="Close graph" onClick={() => closeRef.current()}>✕</button>
        </div>
      </header>
      {panel && (
        <SettingsPanel settings={settings} legend={status?.legend ?? []} onChange={update} onReset={() => update({ ...DEFAULT_SETTINGS })} />
      )}
      {state}
      {fallback !== null && (
        <div className="graph-fallback" role="note">WebGL unavailable — showing capped 2D fallback. {fallback}</div>
      )}
      <div className="graph-diag" ref={diag} hidden={fallback !== null} />
    </div>
  );
}

function SliderRow({ slider, value, onChange }: { slider: Slider; value: number; onChange: (v: number) => void }) {
  return (
    <label className="graph-slider">
      <span className="graph-slider-label">{slider.label}</span>
      <output className="graph-slider-value">{formatSliderValue(value, slider.step)}</output>
      <input type="range" aria-label={slider.label} min={slider.min} max={slider.max} step={slider.step} value={value}
        onChange={(e) => onChange(Number(e.target.value))} />
    </label>
  );
}

function SettingsPanel(props: {
  settings: GraphSettings; legend: LegendEntry[]; onChange: (p: Partial<GraphSettings>) => void; onReset: () => void;
}) {
  const { settings: s, onChange } = props;
  const slider = (key: keyof typeof SLIDERS) => (
    <SliderRow key={key} slider={SLIDERS[key]} value={s[key]} onChange={(v) => onChange({ [key]: v })} />
  );
  return (
    <aside className="graph-panel" aria-label="Graph settings">
      <section>
        <h3>Forces</h3>
        {FORCE_KEYS.map(slider)}
      </section>
      <section>
        <h3>Appearance</h3>
        {APPEARANCE_KEYS.map(slider)}
        <div className="graph-field">
          <span className="graph-slider-label" id="graph-color-by">Color by</span>
          <div className="graph-segments" role="radiogroup" aria-labelledby="graph-color-by">
            {COLOR_MODES.map((m) => (
              <button key={m.mode} type="button" role="radio" aria-checked={s.colorMode === m.mode}
                className={s.colorMode === m.mode ? 'is-on' : ''} onClick={() => onChange({ colorMode: m.mode })}>{m.label}</button>
            ))}
          </div>
        </div>
      </section>
      <section>
        <h3>Filter</h3>
        <input type="search" className="graph-search" placeholder="Filter by title…" aria-label="Filter by title" value={s.search}
          onChange={(e) => onChange({ search: e.target.value })} />
        {slider('minDegree')}
        <label className="graph-check">
          <input type="checkbox" checked={s.hideOrphans} onChange={(e) => onChange({ hideOrphans: e.target.checked })} />
          Hide unlinked
        </label>
      </section>
      {props.legend.length > 0 && (
        <section>
          <h3>Legend</h3>
          <ul className="graph-legend">
            {props.legend.map((l) => (
              <li key={l.label}>
                <span className="graph-swatch" style={{ background: l.color }} />
                <span className="graph-legend-label">{l.label}</span>
                <span className="graph-legend-count">{l.count}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      <section>
        <button type="button" className="graph-reset" onClick={props.onReset}>Reset</button>
      </section>
    </aside>
  );
}
