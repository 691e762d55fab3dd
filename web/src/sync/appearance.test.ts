import { describe, expect, it } from 'vitest';
import { validPin, sanitisePins, pinKey, parseVaultIcon, derivedVaultIcon, effectiveAppearance, PALETTE } from './appearance';

describe('pins', () => {
  it.each([
    [{ kind: 'note', docId: 'abc_1.-x' }, true], [{ kind: 'note', docId: 'bad id' }, false],
    [{ kind: 'note', docId: 'a', extra: 1 }, false], [{ kind: 'folder', path: 'Projects/2026' }, true],
    [{ kind: 'folder', path: '/abs' }, false], [{ kind: 'folder', path: 'a//b' }, false], [{ kind: 'folder', path: 'a/../b' }, false],
    [{ kind: 'folder', path: '.hidden' }, false], [{ kind: 'folder', path: 'a\\b' }, false], [{ kind: 'tag', path: 'x' }, false],
  ])('%o valid: %s', (pin, ok) => expect(validPin(pin) !== null).toBe(ok));
  it('keeps at most 200 valid pins and keys folders lower-cased', () => {
    const many = Array.from({ length: 250 }, (_, i) => ({ kind: 'note', docId: `d${i}` }));
    expect(sanitisePins([{ kind: 'bad' }, ...many]).length).toBe(200);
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
