// Diagram fences: one shared render job per (theme, source) after a 300 ms
// pause, results cached (50, least recently used out) with remembered heights.
import { sanitizeSvg } from '../previews';

export const DIAGRAM_DELAY_MS = 300;
export const DIAGRAM_CACHE_SIZE = 50;
export const DIAGRAM_MAX_CHARS = 20_000;

export type Theme = 'dark' | 'light';
export type DiagramResult = { svg: string } | { error: string };
type Listener = (r: DiagramResult) => void;

export const diagramKey = (theme: Theme, source: string) => `${theme}\u0000${source}`;

export class DiagramJobs {
  private cache = new Map<string, DiagramResult>();
  private heights = new Map<string, number>();
  private pending = new Map<string, { listeners: Set<Listener>; timer: ReturnType<typeof setTimeout> | null }>();

  constructor(private render: (source: string, theme: Theme) => Promise<string>) {}

  cached(key: string): DiagramResult | undefined {
    const hit = this.cache.get(key);
    if (hit) {
      this.cache.delete(key);
      this.cache.set(key, hit);
    }
    return hit;
  }

  height = (key: string) => this.heights.get(key);
  rememberHeight(key: string, px: number) {
    if (px > 0) this.heights.set(key, px);
  }

  /** Asks for a render; answers a function that stops listening. */
  request(source: string, theme: Theme, listener: Listener): () => void {
    const key = diagramKey(theme, source);
    const hit = this.cached(key);
    if (hit) {
      listener(hit);
      return () => {};
    }
    let job = this.pending.get(key);
    if (!job) {
      const created: { listeners: Set<Listener>; timer: ReturnType<typeof setTimeout> | null } = { listeners: new Set(), timer: null };
      created.timer = setTimeout(() => {
        created.timer = null;
        void this.run(key, source, theme, created);
      }, DIAGRAM_DELAY_MS);
      this.pending.set(key, created);
      job = created;
    }
    job.listeners.add(listener);
    const j = job;
    return () => {
      j.listeners.delete(listener);
      if (j.listeners.size === 0 && j.timer !== null) {
        clearTimeout(j.timer);
        this.pending.delete(key);
      }
    };
  }

  private async run(key: string, source: string, theme: Theme, job: { listeners: Set<Listener> }) {
    let result: DiagramResult;
    try {
      result = { svg: await this.render(source, theme) };
    } catch (e) {
      result = { error: e instanceof Error && e.message ? e.message : 'Diagram could not be drawn' };
    }
    this.pending.delete(key);
    this.cache.set(key, result);
    while (this.cache.size > DIAGRAM_CACHE_SIZE) this.cache.delete(this.cache.keys().next().value!);
    for (const l of job.listeners) l(result);
  }
}

// ---- the diagram library ----

type Mermaid = typeof import('mermaid').default;
let library: Promise<Mermaid> | null = null;
let initialisedFor: Theme | null = null;
let renderCount = 0;
const LOCKED = ['secure', 'securityLevel', 'startOnLoad', 'maxTextSize', 'suppressErrorRendering', 'themeCSS', 'themeVariables', 'theme', 'htmlLabels', 'fontFamily'];

const cssVar = (name: string, fallback: string) =>
  (typeof document !== 'undefined' && getComputedStyle(document.documentElement).getPropertyValue(name).trim()) || fallback;

/** The first non-empty line of an error message, trimmed and cut to 160 characters. */
export function diagramErrorText(message: unknown): string {
  const line = String(message ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .find((l) => l !== '');
  return `Diagram error: ${(line ?? 'could not be drawn').slice(0, 160)}`;
}

export async function renderDiagram(source: string, theme: Theme): Promise<string> {
  if (source.length > DIAGRAM_MAX_CHARS) throw new Error('Diagram too large to render');
  let mermaid: Mermaid;
  try {
    library ??= import('mermaid').then((m) => m.default);
    mermaid = await library;
  } catch {
    library = null;
    throw new Error('Diagram renderer could not be loaded');
  }
  if (initialisedFor !== theme) {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      suppressErrorRendering: true,
      flowchart: { htmlLabels: false },
      htmlLabels: false,
      theme: theme === 'dark' ? 'dark' : 'default',
      themeVariables: { fontFamily: cssVar('--font-body', 'inherit'), background: cssVar('--bg-surface', 'transparent') },
      secure: LOCKED,
    } as Parameters<Mermaid['initialize']>[0]);
    initialisedFor = theme;
  }
  let ok: unknown;
  try {
    ok = await mermaid.parse(source, { suppressErrors: true });
  } catch (e) {
    throw new Error(diagramErrorText((e as Error)?.message));
  }
  if (ok === false) throw new Error('Diagram error: check the syntax');
  try {
    const { svg } = await mermaid.render(`pelmar-mermaid-${++renderCount}`, source);
    return sanitizeSvg(svg);
  } catch (e) {
    const msg = (e as Error)?.message;
    throw new Error(msg ? diagramErrorText(msg) : 'Diagram could not be drawn');
  }
}

export const diagramJobs = new DiagramJobs(renderDiagram);

export const currentTheme = (): Theme =>
  typeof document !== 'undefined' && document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
