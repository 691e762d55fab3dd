import { describe, expect, it, vi } from 'vitest';
import { afterEach, beforeEach } from 'vitest';
import {
  validPin, sanitizePins, pinKey, parseVaultIcon, derivedVaultIcon, effectiveAppearance, PALETTE, fnv1a, colorForKey,
  autoColorId, assignFolderColors, adoptVaultColors, togglePin, renameFolderInPins, mergePins, resolvePins,
  parseVaultAppearance, effectiveViewSettings, viewSettingSource, withViewSetting, readColorsAdopted,
  markColorsAdopted, type Pin, type ColorTreeNode,
} from './appearance';

describe('pins', () => {
  it.each([
    [{ kind: 'note', docId: 'abc_1.-x' }, true], [{ kind: 'note', docId: 'bad id' }, false],
    [{ kind: 'note', docId: 'a', extra: 1 }, false], [{ kind: 'folder', path: 'Projects/2026' }, true],
    [{ kind: 'folder', path: '/abs' }, false], [{ kind: 'folder', path: 'a//b' }, false], [{ kind: 'folder', path: 'a/../b' }, false],
    [{ kind: 'folder', path: '.hidden' }, false], [{ kind: 'folder', path: 'a\\b' }, false], [{ kind: 'tag', path: 'x' }, false],
  ])('%o valid: %s', (pin, ok) => expect(validPin(pin) !== null).toBe(ok));
  it('keeps at most 200 valid pins and keys folders lower-cased', () => {
    const many = Array.from({ length: 250 }, (_, i) => ({ kind: 'note', docId: `d${i}` }));
    expect(sanitizePins([{ kind: 'bad' }, ...many]).length).toBe(200);
    expect(pinKey({ kind: 'folder', path: 'Work/Q1' })).toBe('folder:work/q1');
  });
});

describe('vault icons and appearance', () => {
  it.each([
    ['preset:book:violet', { kind: 'preset', icon: 'book', color: 'violet' }],
    ['preset:book:none', { kind: 'preset', icon: 'book', color: 'none' }],
    ['preset:unicorn:violet', null], ['preset:book:chartreuse', null],
    ['data:image/png;base64,iVBORw0KGgo=', { kind: 'image', src: 'data:image/png;base64,iVBORw0KGgo=' }],
    ['data:image/gif;base64,R0lG', null], ['data:image/png;base64,' + 'A'.repeat(98_400), null],
  ])('%s', (v, want) => expect(parseVaultIcon(v)).toEqual(want));
  it('derives a stable preset from the key', () => {
    const a = derivedVaultIcon('/home/u/Notes');
    expect(derivedVaultIcon('/home/u/Notes')).toEqual(a);
    expect(parseVaultIcon(`preset:${(a as { icon: string }).icon}:${(a as { color: string }).color}`)).toEqual(a);
    expect(PALETTE.length).toBe(22);
  });
  it('personal beats shared beats default', () => {
    expect(effectiveAppearance({ textSize: 18 }, { textSize: 20, theme: 'dark' })).toMatchObject({ textSize: 18, theme: 'dark', properties: 'visible' });
  });
});

const familyOf = (id: string) => PALETTE.find((p) => p.id === id)!.family;
const dirs = (parent: string, n: number): ColorTreeNode[] =>
  Array.from({ length: n }, (_, i) => ({ path: parent ? `${parent}/F${i}` : `F${i}`, isDir: true, children: [] }));

describe('item colours', () => {
  it.each([['', 0x811c9dc5], ['a', 0xe40c292c], ['foobar', 0xbf9cf968]])('FNV-1a of %o', (text, want) => expect(fnv1a(text)).toBe(want));
  it('hashes UTF-16 code units, not UTF-8 bytes', () => {
    // "é" is one code unit (0xE9); its UTF-8 form would be two bytes.
    expect(fnv1a('é')).toBe(Math.imul(0x811c9dc5 ^ 0xe9, 0x01000193) >>> 0);
    expect(colorForKey('a').id).toBe(PALETTE[0xe40c292c % 22].id);
  });

  it.each([3, 8, 22, 40])('%i sibling folders never repeat a family within any three in a row', (n) => {
    for (const user of ['local', 'u-1', 'u-2']) {
      const tree = dirs('', n);
      tree[1].children = dirs('F1', n);
      const colors = assignFolderColors(user, '/vault', tree, {}, {});
      for (const level of [tree, tree[1].children!]) {
        const fam = level.map((f) => familyOf(colors[f.path]));
        for (let i = 1; i < fam.length; i++) {
          expect(fam[i]).not.toBe(fam[i - 1]);
          if (i > 1) expect(fam[i]).not.toBe(fam[i - 2]);
        }
      }
    }
  });

  it('keeps explicit colours, steps by 7 around them, and is stable per user and vault', () => {
    const tree: ColorTreeNode[] = [
      { path: 'A', isDir: true }, { path: 'B', isDir: true }, { path: 'note.md', isDir: false }, { path: 'C', isDir: true },
    ];
    const explicit = { A: 'red', B: 'coral', bogus: 'red' };
    const got = assignFolderColors('local', '/v', tree, { C: 'doc-c' }, explicit);
    expect(Object.keys(got)).toEqual(['A', 'B', 'C']);
    expect([got.A, got.B]).toEqual(['red', 'coral']); // same family twice: explicit wins
    expect(familyOf(got.C)).not.toBe('red');
    const start = PALETTE.findIndex((p) => p.id === autoColorId('local', '/v', 'doc-c'));
    const steps = Array.from({ length: 22 }, (_, k) => PALETTE[(start + 7 * k) % 22]);
    expect(got.C).toBe(steps.find((p) => p.family !== 'red')!.id);
    expect(assignFolderColors('local', '/v', tree, { C: 'doc-c' }, explicit)).toEqual(got);
    // "Projects" starts at coral (entry 7): coral and the warm orange before it rule out 7, the next step lands on teal.
    const three: ColorTreeNode[] = ['A', 'B', 'C'].map((path) => ({ path, isDir: true }));
    expect(autoColorId('local', '/v', 'Projects')).toBe('coral');
    expect(assignFolderColors('local', '/v', three, { C: 'Projects' }, { A: 'coral', B: 'orange' }).C).toBe('teal');
    // An explicit id that is not in the palette falls back to the automatic colour.
    const auto = assignFolderColors('local', '/v', [{ path: 'X', isDir: true }], {}, { X: 'chartreuse' });
    expect(auto.X).toBe(autoColorId('local', '/v', 'X'));
  });

  it.each([
    ['not adopted: server wins, local extras kept and offered', { a: 'red', b: 'mint' }, { a: 'blue', c: 'teal' }, false,
      { a: 'blue', c: 'teal', b: 'mint' }, { b: 'mint' }],
    ['adopted: the server list as it is', { a: 'red', b: 'mint' }, { a: 'blue' }, true, { a: 'blue' }, {}],
    ['bad server entries dropped, local bad ids not offered', { x: 'nope' }, { a: 'chartreuse', b: 7, c: 'gold' }, false, { c: 'gold' }, {}],
  ])('%s', (_name, local, server, adopted, colors, offer) => {
    expect(adoptVaultColors(local, server as Record<string, unknown>, adopted)).toEqual({ colors, offer });
  });

  describe('adoption flag', () => {
    beforeEach(() => localStorage.clear());
    afterEach(() => vi.restoreAllMocks());
    it('is set once and counts as adopted when storage cannot be read', () => {
      expect(readColorsAdopted('/v')).toBe(false);
      markColorsAdopted('/v');
      expect(readColorsAdopted('/v')).toBe(true);
      expect(readColorsAdopted('/w')).toBe(false);
      vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
        throw new Error('denied');
      });
      expect(readColorsAdopted('/w')).toBe(true);
    });
  });
});

describe('pin lists', () => {
  const note = (docId: string): Pin => ({ kind: 'note', docId });
  const folder = (path: string): Pin => ({ kind: 'folder', path });
  it('toggles by key, folders without case, and stops at 200', () => {
    expect(togglePin([folder('Work/Q1'), note('a')], folder('work/q1'))).toEqual([note('a')]);
    expect(togglePin([note('a')], note('b'))).toEqual([note('a'), note('b')]);
    const full = Array.from({ length: 200 }, (_, i) => note(`n${i}`));
    expect(togglePin(full, note('new'))).toBe(full);
    expect(togglePin(full, note('n3'))).toHaveLength(199);
    expect(sanitizePins([folder('../up'), folder('ok')])).toEqual([folder('ok')]);
  });
  it('renames folder pins at and under the folder only', () => {
    expect(renameFolderInPins([folder('Work'), folder('work/Q1'), folder('Workshop'), note('a')], 'WORK', 'Jobs')).toEqual([
      folder('Jobs'), folder('Jobs/Q1'), folder('Workshop'), note('a'),
    ]);
  });
  it('merges shared first without duplicates and resolves what exists', () => {
    const merged = mergePins([note('a'), folder('Docs')], [folder('docs'), note('b'), note('a')]);
    expect(merged).toEqual([{ item: note('a'), shared: true }, { item: folder('Docs'), shared: true }, { item: note('b'), shared: false }]);
    const titles = [{ id: 'a', path: 'A.md' }];
    expect(resolvePins([note('a'), folder('Docs')], [note('b'), folder('Gone')], titles, (p) => p === 'Docs')).toEqual([
      { item: note('a'), shared: true, path: 'A.md' }, { item: folder('Docs'), shared: true, path: 'Docs' },
    ]);
  });
});

describe('view settings', () => {
  it('clamps, drops foreign values and combines personal over vault over default', () => {
    expect(parseVaultAppearance({ textSize: 30.6, contentWidth: 'wide', homeDocId: 'bad id', pinnedItems: [{ kind: 'x' }] })).toEqual({
      textSize: 24, pinnedItems: [],
    });
    expect(effectiveViewSettings({ textSize: 18, theme: 'bogus' as never }, { theme: 'dark', textSize: 20, contentWidth: 200 })).toEqual({
      theme: 'dark', autoColors: true, contentWidth: 120, textSize: 18, lineNumbers: false, properties: 'visible',
    });
    expect([viewSettingSource('textSize', { textSize: 18 }, true), viewSettingSource('theme', {}, true), viewSettingSource('theme', {}, false)])
      .toEqual(['personal', 'vault', 'default']);
    expect(withViewSetting({ textSize: 17, theme: 'dark' }, 'theme', undefined)).toEqual({ textSize: 17 });
  });
});
