import { afterEach, describe, expect, it, vi } from 'vitest';

afterEach(() => {
  vi.unstubAllGlobals();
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
  it('the headless host takes the origin from the page policy once', async () => {
    bridge('headless');
    const fetch = vi.fn(async () => new Response(null, {
      headers: { 'content-security-policy': "default-src 'self'; media-src 'self' http://127.0.0.1:4555 blob:; frame-src 'self'" },
    }));
    vi.stubGlobal('fetch', fetch);
    const { assetUrl } = await import('./assetUrl');
    expect(await assetUrl('/v/a.png')).toBe('http://127.0.0.1:4555/%2Fv%2Fa.png');
    expect(await assetUrl('/v/b.png')).toBe('http://127.0.0.1:4555/%2Fv%2Fb.png');
    expect(fetch).toHaveBeenCalledTimes(1);
  });
  it('an origin the bridge names wins', async () => {
    bridge('headless', { assetOrigin: 'http://127.0.0.1:9/' });
    const { assetUrl } = await import('./assetUrl');
    expect(await assetUrl('/v/a.png')).toBe('http://127.0.0.1:9/%2Fv%2Fa.png');
  });
});
