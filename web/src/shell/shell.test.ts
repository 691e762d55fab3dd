import { describe, expect, it } from 'vitest';
import { shortcutFor, makeDoubleR, nextTab, normaliseServerAddress, pickDeepLink } from '../ui/shortcuts';
import { shownBanner } from '../ui/banners';
import { parseSnippet } from './snippet';
import { showNotice, dismissNotice, subscribeNotices, type Notice } from '../sync/notices';
import { seamOf } from '../testSeam';

const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}) => ({
  key: k, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods,
});

describe('shortcuts', () => {
  it.each([
    [key('n', { ctrlKey: true }), 'new-note'], [key('N', { metaKey: true }), 'new-note'],
    [key('H', { ctrlKey: true, shiftKey: true }), 'home'], [key('w', { ctrlKey: true }), 'close-tab'],
    [key('Tab', { ctrlKey: true }), 'next-tab'], [key('Tab', { ctrlKey: true, shiftKey: true }), 'prev-tab'],
    [key('Tab', { metaKey: true }), null], [key('Tab', { ctrlKey: true, altKey: true }), null],
    [key('s', { ctrlKey: true }), 'save'], [key('g', { ctrlKey: true }), 'graph'],
    [key('f', { ctrlKey: true }), 'search'], [key('k', { metaKey: true }), 'search'], [key('p', { ctrlKey: true }), 'search'],
    [key('r', { ctrlKey: true }), 'reload'], [key('n'), null], [key('n', { ctrlKey: true, altKey: true }), null],
    [key('n', { ctrlKey: true, shiftKey: true }), null],
  ])('%o → %s', (e, want) => expect(shortcutFor(e)).toBe(want));

  it('R twice within 500 ms reloads, not after 600 ms nor while typing', () => {
    let t = 0;
    const r = makeDoubleR(() => t);
    expect(r(key('r'), false)).toBe(false);
    t = 600;
    expect(r(key('r'), false)).toBe(false);
    t = 900;
    expect(r(key('r'), false)).toBe(true);
    t = 1000;
    expect(r(key('r'), true)).toBe(false);
    t = 1100;
    expect(r(key('r'), true)).toBe(false);
  });

  it.each([
    [['a'], 'a', 1, null], [['a', 'b', 'c'], 'c', 1, 'a'], [['a', 'b', 'c'], 'a', -1, 'c'], [['a', 'b'], null, 1, 'a'],
  ] as const)('next tab of %o from %s step %s → %s', (tabs, active, step, want) => {
    expect(nextTab([...tabs], active, step)).toBe(want);
  });
});

describe('deep links', () => {
  it.each([
    ['sync.example.com', 'https://sync.example.com'],
    ['https://sync.example.com/base//', 'https://sync.example.com/base'],
    ['http://sync.example.com', null],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['http://localhost:3000/', 'http://localhost:3000'],
    ['http://[::1]:9', 'http://[::1]:9'],
    ['http://localhost.evil.com', null],
    ['ftp://x.example', null],
    ['javascript:alert(1)', null],
    ['', null],
  ])('server address %s → %s', (raw, want) => expect(normaliseServerAddress(raw)).toBe(want));

  it('takes the first rule any link matches', () => {
    expect(pickDeepLink(['pelmar://note/o1/d1', 'pelmar://invite/inv7'])).toEqual({ kind: 'invite', id: 'inv7' });
    expect(pickDeepLink(['pelmar://connect?server=http%3A%2F%2Fevil.example'])).toBeNull();
    expect(pickDeepLink(['pelmar://connect?server=team.example'])).toEqual({ kind: 'connect', server: 'https://team.example' });
    expect(pickDeepLink(['https://app.example/open/note/o2/d2'])).toEqual({ kind: 'note', orgId: 'o2', docId: 'd2' });
    expect(pickDeepLink(['pelmar://signin'])).toEqual({ kind: 'account', which: 'signin' });
    expect(pickDeepLink(['other://note/o/d'])).toBeNull();
  });
});

describe('banner arbitration', () => {
  it.each([
    [{}, null],
    [{ 'sync-paused': true, 'root-missing': true }, 'root-missing'],
    [{ 'sync-paused': true, 'root-missing': false }, 'sync-paused'],
    [{ 'removed-on-disk': true, 'held-delete': true }, 'held-delete'],
    [{ 'removed-on-disk': true }, 'removed-on-disk'],
  ])('%o shows %s', (wishes, want) => expect(shownBanner(wishes)).toBe(want));
});

describe('search snippets', () => {
  it.each([
    ['plain &lt;script&gt;alert(1)&lt;/script&gt; <mark>hit</mark>', [
      { text: 'plain <script>alert(1)</script> ', mark: false }, { text: 'hit', mark: true }]],
    ['a &amp;amp; b', [{ text: 'a &amp; b', mark: false }]],
    ['<img src=x onerror=alert(1)>x<b>y</b>', [{ text: 'xy', mark: false }]],
    ['<script>bad()</script><mark>ok</mark>', [{ text: 'ok', mark: true }]],
    ['', []],
  ])('%s', (html, want) => expect(parseSnippet(html)).toEqual(want));
});

describe('notices', () => {
  it('keeps the 4 newest; errors stay, others live 4,200 ms', () => {
    seamOf('notices').reset();
    let seen: Notice[] = [];
    const off = subscribeNotices((l) => (seen = l));
    const first = showNotice('one', 'error');
    for (const t of ['two', 'three', 'four', 'five']) showNotice(t);
    expect(seen.map((n) => n.text)).toEqual(['two', 'three', 'four', 'five']);
    expect(seen[0].ttl).toBe(4200);
    dismissNotice(first);
    const err = showNotice('bad', 'error');
    expect(seen.find((n) => n.id === err)!.ttl).toBe(0);
    off();
  });
});
