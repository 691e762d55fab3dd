import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost, installBridge } from '../testing/harness';

const SECRET = 'mcp_s3cr3t_token';
const copies: string[] = [];
const names: string[] = [];
vi.mock('../sidebar/copyPath', () => ({ copyText: async (t: string) => void copies.push(t) }));
vi.mock('../server', async (orig) => ({
  ...(await orig<typeof import('../server')>()),
  sessionManager: () => ({
    api: {
      listMcpConnections: async () => ({ tokens: names.map((name, i) => ({ id: `t${i}`, name, prefix: 'mcp_s3', lastUsedAt: null })), tools: [] }),
      createMcpToken: async (name: string) => (names.push(name), { token: SECRET }),
    },
  }),
}));
const { McpPage } = await import('./McpPage');
const { useAppStore } = await import('../store/appStore');

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  installBridge(async () => null);
  useAppStore.setState({ session: { user: { id: 'me' }, activeOrganizationId: 'o1' } as never, serverUrl: 'https://s.test/' });
  ({ host, root } = mountHost());
  act(() => root.render(<McpPage />));
});
afterEach(() => unmountHost(root, host));

describe('model-client tokens page', () => {
  it('shows a new token once, copies it on its own, and keeps it out of the example command', async () => {
    await act(async () => host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    await vi.waitFor(() => expect(host.querySelector('.mcp-token')?.textContent).toBe(SECRET));
    expect(names).toEqual(['MCP token']);
    const example = host.querySelector('.mcp-example')!.textContent!;
    expect(example).not.toContain(SECRET);
    expect(example).toContain('$ORLA_QUILL_MCP_TOKEN');
    await act(async () => host.querySelector<HTMLButtonElement>('button[aria-label="Copy token"]')!.click());
    await act(async () => host.querySelector<HTMLButtonElement>('button[aria-label="Copy example"]')!.click());
    expect(copies[0]).toBe(SECRET);
    expect(copies[1]).not.toContain(SECRET);
    await vi.waitFor(() => expect(host.querySelector('.mcp-connection')?.textContent).toContain('MCP token'));
    expect(host.querySelector('.mcp-connection')?.textContent).not.toContain(SECRET);
  });
});
