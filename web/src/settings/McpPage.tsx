// Model-client connections: the endpoint, tokens and what each connection reached.
import { useEffect, useState } from 'react';
import { useAppStore } from '../store';
import { sessionManager } from '../server';
import { showNotice } from '../sync';
import { copyText } from '../sidebar';
import { accessBadge, clientExample, clientName, isConnected, mcpEndpoint, tokenName, TOKEN_ENV } from './tokens';

interface Connection {
  id: string;
  name: string;
  prefix: string;
  client: string | null;
  calls: number;
  lastUsedAt: number | null;
}
const str = (v: unknown) => (typeof v === 'string' ? v : null);
function readConnection(r: unknown): Connection | null {
  if (!r || typeof r !== 'object') return null;
  const o = r as Record<string, unknown>;
  const id = str(o.id);
  if (!id) return null;
  const last = str(o.lastUsedAt) ?? str(o.last_used_at);
  const t = last ? Date.parse(last) : NaN;
  return {
    id, name: str(o.name) ?? 'MCP token', prefix: str(o.prefix) ?? '', client: str(o.lastClient) ?? str(o.client),
    calls: typeof o.callCount === 'number' ? o.callCount : typeof o.calls === 'number' ? o.calls : 0, lastUsedAt: Number.isFinite(t) ? t : null,
  };
}
function ago(t: number, now: number) {
  const m = Math.floor((now - t) / 60_000);
  if (m < 1) return 'just now';
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.floor(h / 24);
  return d <= 6 ? `${d}d ago` : new Date(t).toLocaleDateString();
}

function CopyButton(props: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  return (
    <button type="button" className="btn" aria-label={props.label} onClick={() => {
      void copyText(props.text).then(() => { setDone(true); setTimeout(() => setDone(false), 1_500); }, () => {});
    }}>{done ? 'Copied ✓' : 'Copy'}</button>
  );
}

export function McpPage() {
  const orgId = useAppStore((s) => s.session?.activeOrganizationId ?? null);
  const serverUrl = useAppStore((s) => s.serverUrl ?? '');
  const [name, setName] = useState('');
  const [fresh, setFresh] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [list, setList] = useState<Connection[] | null>(null);
  const [tools, setTools] = useState<{ name: string; access: unknown }[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  const api = () => sessionManager().api;
  const load = async () => {
    try {
      const d = await api().listMcpConnections();
      setList(d.tokens.map(readConnection).filter((c): c is Connection => c !== null));
      setTools(d.tools.flatMap((t) => (t && typeof t === 'object' && typeof (t as { name?: unknown }).name === 'string' ? [t as { name: string; access: unknown }] : [])));
    } catch {
      setList((l) => l ?? []);
    }
    setNow(Date.now());
  };
  useEffect(() => {
    void load();
    const t = setInterval(() => void load(), 20_000);
    return () => clearInterval(t);
  }, []);
  if (!orgId) return <p>MCP needs an active vault — create or switch to one first.</p>;
  const endpoint = mcpEndpoint(serverUrl);
  const create = async () => {
    setError(null);
    try {
      const d = (await api().createMcpToken(tokenName(name))) as Record<string, unknown>;
      const token = str(d.token) ?? str(d.secret);
      setFresh(token);
      setName('');
      await load();
    } catch (err) {
      const m = err instanceof Error ? err.message : String(err);
      setError(m);
      showNotice(`Couldn't create the MCP token — ${m}`, 'error');
    }
  };
  return (
    <div className="mcp-page">
      <p>Connect any MCP-compatible AI client to this vault. It gets the same access you do: read, search, create, edit and delete notes and folders. Owners and admins can also manage the team's access from the same chat — ask Claude or ChatGPT to share a folder with someone, make it view only, or set what new members see.</p>
      <div className="settings-row"><strong>Endpoint URL</strong><code className="mcp-endpoint">{endpoint}</code><CopyButton text={endpoint} label="Copy endpoint" /></div>
      <h3>Access tokens</h3>
      <p>A token authenticates the client and scopes it to you in this vault. Add it as an <code>Authorization: Bearer</code> header. Revoke any time.</p>
      <form onSubmit={(e) => { e.preventDefault(); void create(); }}>
        <input aria-label="Token name" placeholder="Token name, e.g. Claude Desktop" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" className="btn btn--primary">Create token</button>
      </form>
      {error && <p className="auth-error" role="alert">{error}</p>}
      {fresh && (
        <div className="settings-box mcp-fresh">
          <p>Copy your token now — it won't be shown again</p>
          <code className="mcp-token">{fresh}</code><CopyButton text={fresh} label="Copy token" />
          <p>Example — add it to Claude Code:</p>
          <p className="hint">Put the token in the <code>{TOKEN_ENV}</code> environment variable first, so it stays out of your shell history.</p>
          <pre className="mcp-example">{clientExample(endpoint)}</pre><CopyButton text={clientExample(endpoint)} label="Copy example" />
          <button type="button" className="btn" onClick={() => setFresh(null)}>Done</button>
        </div>
      )}
      <h3>Connections</h3>
      <p>Every token is a connection into this vault. Each reaches the same {tools.length} tools, gated by your access — expand one to see them, how active it is, and how much it's been used.</p>
      {list === null ? <p>Loading…</p> : list.length === 0 ? <p>No connections yet.</p> : (
        <ul className="mcp-connections">
          {list.map((c) => (
            <li key={c.id} className="mcp-connection">
              <span className={`dot ${isConnected(c.lastUsedAt, now) ? 'on' : 'off'}`} />{isConnected(c.lastUsedAt, now) ? 'Connected' : 'Disconnected'}
              <strong>{c.name}</strong>
              <small>{clientName(c.client)} · {c.prefix} · {c.calls} call{c.calls === 1 ? '' : 's'} · {c.lastUsedAt ? `last active ${ago(c.lastUsedAt, now)}` : 'never used'}</small>
              <button type="button" className="btn" onClick={() => setOpen(open === c.id ? null : c.id)}>{open === c.id ? 'Hide tools' : `Tools · ${tools.length}`}</button>
              <button type="button" className="btn" onClick={() => void api().revokeMcpToken(c.id).then(() => setList((l) => l?.filter((x) => x.id !== c.id) ?? null), (err) => setError(err instanceof Error ? err.message : String(err)))}>Revoke</button>
              {open === c.id && <ul>{tools.map((t) => <li key={t.name}>{t.name} <span className="badge">{accessBadge(t.access)}</span></li>)}</ul>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
