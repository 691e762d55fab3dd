// Host side of the page channel: a dashboard frame hands us one message port
// with its lease; requests, answers and host events travel only on that port,
// so nothing of the vault is ever posted to a window we did not check.

export const CHANNEL = 'pelmar.dashboard.v1';
export const MAX_PENDING = 20;
export const MAX_PARAMS_CHARS = 65_536;
export const MAX_RESULT_CHARS = 10_485_760;
export const SNAPSHOT_WAIT_MS = 250;

export type DashboardMethod = (params: unknown) => unknown;
export type MethodTable = Record<string, DashboardMethod>;

export interface BridgeOptions {
  /** The frame's window, or null when the frame is not there. */
  source(): Window | null;
  /** The lease the frame was served under. */
  lease(): string | null;
  /** Whether the view is still the live one. */
  current(): boolean;
  methods: MethodTable;
  /** Called once a page has connected its port. */
  onConnect?(): void;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const shortText = (v: unknown, max: number) => typeof v === 'string' && v.length > 0 && v.length <= max;

function jsonLength(v: unknown): number {
  const text = JSON.stringify(v === undefined ? null : v);
  return text === undefined ? 4 : text.length;
}

interface Link {
  port: MessagePort;
  win: Window;
}

export class DashboardBridge {
  private link: Link | null = null;
  private pending = 0;
  private disposed = false;
  private acks = new Map<string, () => void>();

  constructor(private readonly opts: BridgeOptions) {}

  get connected() {
    return !!this.link;
  }

  /** A window message: only a connect from our own frame, with its lease, counts. */
  handle(event: MessageEvent) {
    if (this.disposed || !this.opts.current()) return;
    const win = this.opts.source();
    if (!win || event.source !== win || event.origin !== 'null') return;
    const d = event.data;
    if (!isObject(d) || d.channel !== CHANNEL || d.event !== 'connect') return;
    const lease = this.opts.lease();
    if (!lease || d.lease !== lease) return;
    const port = event.ports?.[0];
    if (!port || event.ports.length !== 1) return;
    this.closeLink();
    const link: Link = { port, win };
    this.link = link;
    port.onmessage = (e) => this.onPortMessage(link, e.data);
    port.start?.();
    this.opts.onConnect?.();
  }

  private live(link: Link) {
    return !this.disposed && this.link === link && this.opts.current() && this.opts.source() === link.win;
  }

  private onPortMessage(link: Link, d: unknown) {
    try {
      if (!this.live(link) || !isObject(d) || d.channel !== CHANNEL) return;
      if (d.event === 'snapshotAck') {
        if (typeof d.id === 'string') this.acks.get(d.id)?.();
        return;
      }
      if (!shortText(d.id, 100) || typeof d.method !== 'string' || d.method.length > 100) return;
      void this.run(link, d.id as string, d.method, d.params);
    } catch (err) {
      console.warn('[dashboard] dropped a frame message', err);
    }
  }

  private async run(link: Link, id: string, method: string, params: unknown) {
    if (this.pending >= MAX_PENDING) {
      this.answer(link, { channel: CHANNEL, id, error: 'Too many pending requests' });
      return;
    }
    this.pending += 1;
    let answer: Record<string, unknown>;
    try {
      if (jsonLength(params) > MAX_PARAMS_CHARS) throw new Error('Request is too large');
      if (!Object.prototype.hasOwnProperty.call(this.opts.methods, method)) throw new Error('Unknown dashboard method');
      const result = await this.opts.methods[method](params);
      if (jsonLength(result) > MAX_RESULT_CHARS) throw new Error('Response is too large');
      answer = { channel: CHANNEL, id, result: result === undefined ? null : result };
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : 'Dashboard request failed';
      answer = { channel: CHANNEL, id, error: message };
    } finally {
      this.pending -= 1;
    }
    this.answer(link, answer);
  }

  private answer(link: Link, message: Record<string, unknown>) {
    if (!this.live(link)) return;
    try {
      link.port.postMessage(message);
    } catch (err) {
      console.warn('[dashboard] answer not sent', err);
    }
  }

  /** Posts a host event on the port, when one is connected. */
  post(message: Record<string, unknown>) {
    const link = this.link;
    if (link) this.answer(link, { channel: CHANNEL, ...message });
  }

  postTheme(theme: ThemeRecord) {
    this.post({ event: 'theme', result: theme });
  }

  /** Asks the page to save its state; resolves on its ack, after 250 ms, or at once without a page. */
  requestSnapshot(): Promise<void> {
    const link = this.link;
    if (!link || !this.live(link)) return Promise.resolve();
    const id = crypto.randomUUID();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.acks.delete(id);
        resolve();
      };
      const timer = setTimeout(done, SNAPSHOT_WAIT_MS);
      this.acks.set(id, done);
      this.answer(link, { channel: CHANNEL, event: 'beforeReload', id });
    });
  }

  private closeLink() {
    const old = this.link;
    this.link = null;
    if (!old) return;
    old.port.onmessage = null;
    old.port.close();
  }

  dispose() {
    this.disposed = true;
    this.closeLink();
    for (const done of [...this.acks.values()]) done();
  }
}

export interface ThemeRecord {
  theme: string;
  tokens: Record<string, string>;
}

const TOKEN_SOURCES: [string, string][] = [
  ['--bg', '--bg-app'],
  ['--fg', '--text-primary'],
  ['--surface', '--bg-surface'],
  ['--muted', '--text-secondary'],
  ['--accent', '--accent'],
  ['--accent-soft', '--accent-soft'],
  ['--border', '--border'],
];

export function currentTheme(doc: Document = document): ThemeRecord {
  const root = doc.documentElement;
  const style = getComputedStyle(root);
  const tokens: Record<string, string> = {};
  for (const [page, app] of TOKEN_SOURCES) tokens[page] = style.getPropertyValue(app).trim();
  return { theme: root.dataset.theme || 'light', tokens };
}
