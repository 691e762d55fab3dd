// Model-client tokens: the endpoint, the client names, and the example command.

export const mcpEndpoint = (serverAddress: string) => `${serverAddress.trim().replace(/\/+$/, '')}/api/mcp`;
export const TOKEN_ENV = 'ORLA_QUILL_MCP_TOKEN';

/** The example names an environment variable, so the token never lands in shell history; the token is copied on its own. */
export function clientExample(endpoint: string): string {
  return `claude mcp add --transport http context ${endpoint} \\\n  --header "Authorization: Bearer $${TOKEN_ENV}"`;
}
export const DEFAULT_TOKEN_NAME = 'MCP token';
export const tokenName = (typed: string) => typed.trim() || DEFAULT_TOKEN_NAME;

export function clientName(client: unknown): string {
  if (typeof client !== 'string' || !client.trim()) return 'Unknown client';
  const c = client.trim();
  const low = c.toLowerCase();
  if (low.includes('claude-code') || low.includes('claude code')) return 'Claude Code';
  if (low.includes('claude')) return 'Claude';
  if (low.includes('cursor')) return 'Cursor';
  if (/\bnode\b/.test(low) || low.startsWith('node')) return 'Node client';
  return Array.from(c.split(/\s+/)[0]).slice(0, 40).join('');
}
export const CONNECTED_WINDOW_MS = 180_000;
export const isConnected = (lastUsedAt: number | null, now: number) => lastUsedAt !== null && now - lastUsedAt <= CONNECTED_WINDOW_MS;
export const accessBadge = (access: unknown) => (access === 'read' ? 'read' : access === 'destructive' ? 'delete' : 'write');
