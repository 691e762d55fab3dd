import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.resetModules();
  delete window.__QUILL__;
});
const bridge = (host: 'gtk' | 'headless', extra = {}) =>
  (window.__QUILL__ = { invoke: vi.fn(), listen: vi.fn(), Channel: class {} as never, host, ...extra });

describe('asset URLs', () => {
  it('the desktop shell uses its scheme with the encoded absolute path', async () => {
    bridge('gtk');
    const { assetUrl, absPath } = await import('./assetUrl');
    expect(await assetUrl(absPath('/home/u/My Vault/', 'img/a b#1.png'))).toBe('asset://localhost/%2Fhome%2Fu%2FMy%20Vault%2Fimg%2Fa%20b%231.png');
  });
  it('an origin the bridge names wins', async () => {
    bridge('headless', { assetOrigin: 'http://127.0.0.1:9/' });
    const { assetUrl } = await import('./assetUrl');
    expect(await assetUrl('/v/a.png')).toBe('http://127.0.0.1:9/%2Fv%2Fa.png');
  });
});
