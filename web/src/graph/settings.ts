// The graph's settings: one global record in local storage, read with every
// field checked so a hand-edited or damaged value cannot wreck the layout.
export type ColorMode = 'folder' | 'degree' | 'uniform';

export interface GraphSettings {
  scope: 'global';
  localDepth: number;
  charge: number;
  linkDistance: number;
  linkStrength: number;
  gravity: number;
  nodeSize: number;
  edgeThickness: number;
  labelScale: number;
  colorMode: ColorMode;
  search: string;
  minDegree: number;
  hideOrphans: boolean;
}

export const SETTINGS_KEY = 'context.graph.settings.v5';

export const DEFAULT_SETTINGS: Readonly<GraphSettings> = Object.freeze({
  scope: 'global',
  localDepth: 1,
  charge: -10.8,
  linkDistance: 337,
  linkStrength: 0.44,
  gravity: 0.21,
  nodeSize: 0.4,
  edgeThickness: 1.3,
  labelScale: 0.25,
  colorMode: 'degree',
  search: '',
  minDegree: 1,
  hideOrphans: true,
});

export type SliderKey = 'charge' | 'linkDistance' | 'linkStrength' | 'gravity' | 'nodeSize' | 'edgeThickness' | 'labelScale' | 'minDegree';

export interface Slider {
  key: SliderKey;
  label: string;
  min: number;
  max: number;
  step: number;
}

export const SLIDERS: Record<SliderKey, Slider> = {
  charge: { key: 'charge', label: 'Repulsion', min: -1500, max: -1, step: 0.2 },
  linkDistance: { key: 'linkDistance', label: 'Link distance', min: 1, max: 400, step: 0.5 },
  linkStrength: { key: 'linkStrength', label: 'Link force', min: 0, max: 1, step: 0.02 },
  gravity: { key: 'gravity', label: 'Gravity', min: 0, max: 1, step: 0.01 },
  nodeSize: { key: 'nodeSize', label: 'Node size', min: 0.4, max: 4, step: 0.1 },
  edgeThickness: { key: 'edgeThickness', label: 'Edge width', min: 0.4, max: 4, step: 0.1 },
  labelScale: { key: 'labelScale', label: 'Labels', min: 0, max: 2, step: 0.05 },
  minDegree: { key: 'minDegree', label: 'Min links', min: 0, max: 20, step: 1 },
};

export const FORCE_KEYS: readonly SliderKey[] = ['charge', 'linkDistance', 'linkStrength', 'gravity'];
export const APPEARANCE_KEYS: readonly SliderKey[] = ['nodeSize', 'edgeThickness', 'labelScale'];

export const COLOR_MODES: readonly { mode: ColorMode; label: string }[] = [
  { mode: 'folder', label: 'Folder' },
  { mode: 'degree', label: 'Degree' },
  { mode: 'uniform', label: 'Uniform' },
];

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// Fills in defaults and keeps every value inside its control's range; a field of
// the wrong type or an unknown value falls back to its default.
export function parseSettings(raw: string | null): GraphSettings {
  const out: GraphSettings = { ...DEFAULT_SETTINGS };
  if (raw === null) return out;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return out;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  const r = v as Record<string, unknown>;
  for (const s of Object.values(SLIDERS)) {
    const x = r[s.key];
    if (!isNum(x)) continue;
    const c = clamp(x, s.min, s.max);
    out[s.key] = s.step === 1 ? Math.round(c) : c;
  }
  if (isNum(r.localDepth) && r.localDepth >= 0) out.localDepth = Math.round(r.localDepth);
  if (COLOR_MODES.some((m) => m.mode === r.colorMode)) out.colorMode = r.colorMode as ColorMode;
  if (typeof r.search === 'string') out.search = r.search;
  if (typeof r.hideOrphans === 'boolean') out.hideOrphans = r.hideOrphans;
  return out;
}

export function readSettings(): GraphSettings {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(SETTINGS_KEY);
  } catch {
    /* storage unavailable */
  }
  return parseSettings(raw);
}

export function writeSettings(s: GraphSettings): void {
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(s));
  } catch {
    /* storage unavailable or full */
  }
}

// Whole numbers for whole steps, two decimals for steps below 0.1, else one.
export function formatSliderValue(value: number, step: number): string {
  if (Number.isInteger(step)) return String(Math.round(value));
  return value.toFixed(step < 0.1 ? 2 : 1);
}
