// Pure helpers of dashboards: view URLs, note paths, link checks, link files
// and the agent prompt.

const VIEW_SCHEME = 'pelmar-view';
const SKIPPED_SEGMENTS = new Set(['node_modules', 'dist', 'build', 'target', 'vendor', '__pycache__', 'venv']);
const NOTE_EXT = /\.(md|markdown|mdx|txt|html|htm|canvas|url|webloc)$/i;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

// Configuration: the two AI-chat providers whose shared pages refuse to be
// framed. Their links open in the native child view, so the back end's
// provider table holds these domains (and their hosting domains) too.
export const NATIVE_LINK_DOMAINS = ['claude.ai', 'chatgpt.com'] as const;
const CLAUDE_ARTIFACT_DOMAINS = ['claude.ai', 'claude.site', 'claudeusercontent.com'];
const CHATGPT_SITE_DOMAINS = ['chatgpt.site'];
// Public script CDNs a dashboard may load from (the view scheme allows these).
export const SCRIPT_CDNS = ['cdn.jsdelivr.net', 'unpkg.com', 'cdnjs.cloudflare.com'] as const;

export function checkNotePath(value: unknown): string {
  if (typeof value !== 'string' || !value || value.length > 4096 || /[\\:]/.test(value) || CONTROL.test(value) || value.startsWith('/'))
    throw new Error('Invalid note path');
  for (const seg of value.split('/')) {
    if (!seg || seg.startsWith('.') || SKIPPED_SEGMENTS.has(seg)) throw new Error('Invalid note path');
  }
  if (!NOTE_EXT.test(value)) throw new Error('Expected a note path');
  return value;
}

/** The base of the view scheme: the bridge's own when it gives one, else built per platform. */
export function viewBase(platform: string, bridgeOrigin?: string | null): string {
  if (bridgeOrigin) return bridgeOrigin.replace(/\/+$/, '');
  return platform === 'windows' ? `http://${VIEW_SCHEME}.localhost` : `${VIEW_SCHEME}://localhost`;
}

export function buildViewUrl(path: string, epoch: number, platform: string, bridgeOrigin?: string | null): string {
  if (!Number.isSafeInteger(epoch) || epoch < 0) throw new Error('Invalid vault epoch');
  const checked = checkNotePath(path);
  return `${viewBase(platform, bridgeOrigin)}/__pelmar/vault/${epoch}/${checked.split('/').map(encodeURIComponent).join('/')}`;
}

export function checkDashboardLink(value: string): string {
  const text = String(value ?? '').trim();
  if (text.length > 4096) throw new Error('The link is too long.');
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error('Use an HTTPS link without a username or password.');
  }
  if (url.protocol !== 'https:' || url.username || url.password || !url.hostname)
    throw new Error('Use an HTTPS link without a username or password.');
  return url.toString();
}

const ENTITIES: Record<string, string> = { amp: '&', quot: '"', apos: "'", lt: '<', gt: '>' };

export function readShortcutUrl(text: string, fileName: string): string {
  if (/\.webloc$/i.test(fileName)) {
    if (/<!ENTITY/i.test(text)) throw new Error('Custom XML entities are not supported.');
    const m = /<key>\s*URL\s*<\/key>\s*<string>([\s\S]*?)<\/string>/i.exec(text);
    if (!m) throw new Error('This .webloc file has no URL. Binary .webloc files are not supported.');
    return checkDashboardLink(m[1].replace(/&(amp|quot|apos|lt|gt);/g, (_, k: string) => ENTITIES[k]));
  }
  const body = text.startsWith('\ufeff') ? text.slice(1) : text;
  let inShortcut = false;
  for (const raw of body.split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (line.startsWith('[')) {
      inShortcut = line.toLowerCase() === '[internetshortcut]';
      continue;
    }
    if (!inShortcut) continue;
    const m = /^URL\s*=\s*(.*)$/i.exec(line);
    if (m) return checkDashboardLink(m[1]);
  }
  throw new Error('This shortcut has no InternetShortcut URL.');
}

export const linkFileContent = (url: string) => `[InternetShortcut]\nURL=${checkDashboardLink(url)}\n`;

const hostIn = (host: string, domains: readonly string[]) =>
  domains.some((d) => host === d || host.endsWith(`.${d}`));

function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return null;
  }
}

export function isNativeLinkHost(url: string): boolean {
  const host = hostOf(url);
  return !!host && hostIn(host, NATIVE_LINK_DOMAINS);
}

export function linkLoaderText(url: string): string {
  const host = hostOf(url) ?? '';
  if (hostIn(host, CHATGPT_SITE_DOMAINS)) return 'Loading your ChatGPT Site…';
  if (hostIn(host, CLAUDE_ARTIFACT_DOMAINS)) return 'Loading your Claude Artifact…';
  return 'Loading your dashboard…';
}

export function buildDashboardAgentPrompt(path: string, folder: string, request = 'Update this dashboard using my notes.'): string {
  return [
    request,
    '',
    `Dashboard: ${path}`,
    `Vault folder: ${folder}`,
    '',
    'ORLA Quill only renders this dashboard; it never generates it. Read the HTML comment at the top of the file for the optional dashboard API. ' +
      'Read the relevant Markdown notes (or use the application\u2019s MCP tools) and keep them as the source of truth; do not create a separate JSON export. ' +
      'Update the HTML file by editing it directly or with the MCP update_note / edit_note tools, keeping its identity (same path and file). ' +
      'Use only information you can read and invent nothing. ' +
      `Do not use fetch, XHR or WebSocket; use only inline scripts or scripts from ${SCRIPT_CDNS.join(', ')}. ` +
      'Use "/__pelmar/sdk.js" only when live data is useful, and no local storage. ' +
      'Its optional API methods: vault.info, vault.stats, notes.search, notes.list, notes.read, notes.meta, notes.backlinks, graph.edges, tags.list, ' +
      'properties.keys, properties.values, state.get, state.set, app.open, app.openExternal. ' +
      'List filters: folder, tag, property {key, value}, modifiedSince (Unix seconds), sort, limit. ' +
      'Theme variables for CSS: --bg, --fg, --surface, --muted, --accent, --border. ' +
      'Write the page the user asked for.',
  ].join('\n');
}
