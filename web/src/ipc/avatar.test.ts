// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import {
  avatarInitial, CHARACTER_SEEDS, isAcceptableOwnImage, presenceColor, PRESENCE_COLORS, recordUserImage, resolveAvatar,
  subscribeAvatarCache, userImage, avatarCacheVersion, assignMemberColors, setMemberColors,
} from './avatar';

describe('avatar identity', () => {
  it.each([
    [{ userId: 'u1', name: 'Ann', image: 'character:pelmar-3' }, { seed: 'pelmar-3', photo: null }],
    [{ userId: ' u1 ', name: 'Ann', image: 'https://x/p.png' }, { seed: 'u1', photo: 'https://x/p.png' }],
    [{ userId: '  ', name: ' Ann ', image: null }, { seed: 'Ann', photo: null }],
    [{ name: '', image: 'character:' }, { seed: '?', photo: 'character:' }],
    [{}, { seed: '?', photo: null }],
  ])('resolves %o', (who, want) => expect(resolveAvatar(who)).toEqual(want));

  it('has 24 built-in characters', () => {
    expect(CHARACTER_SEEDS).toHaveLength(24);
    expect([CHARACTER_SEEDS[0], CHARACTER_SEEDS[23]]).toEqual(['pelmar-1', 'pelmar-24']);
  });

  it.each([
    ['character:pelmar-1', true], ['HTTPS://cdn/x.png', true], ['http://a/b', true], ['character:', false],
    ['data:image/png;base64,AAAA', true], ['data:image/gif;base64,' + 'A'.repeat(98_000), true],
    ['data:image/jpeg;base64,' + 'A'.repeat(96 * 1024), false], ['data:image/svg+xml;base64,AAAA', false],
    ['data:image/png,<svg>', false], ['javascript:alert(1)', false], ['https://' + 'a'.repeat(505), false], [42, false],
  ])('own image %s accepted: %s', (v, want) => expect(isAcceptableOwnImage(v)).toBe(want));

  it.each([['ann', 'A'], ['  émile', 'É'], ['', '?'], [null, '?'], ['😀x', '😀']])('initial of %o is %s', (name, want) =>
    expect(avatarInitial(name)).toBe(want));

  it('presence colour is stable, from the palette, and the first one without an id', () => {
    expect(presenceColor(undefined)).toBe(PRESENCE_COLORS[0]);
    expect(presenceColor('')).toBe(PRESENCE_COLORS[0]);
    // FNV-1a("a") = 0xe40c292c
    expect(presenceColor('a')).toBe(PRESENCE_COLORS[0xe40c292c % 12]);
    expect(presenceColor('user-42')).toBe(presenceColor('user-42'));
    const spread = new Set(Array.from({ length: 60 }, (_, i) => presenceColor(`u${i}`)));
    expect(spread.size).toBeGreaterThan(6);
  });

  it('the image table notifies only on a change', () => {
    const cb = vi.fn();
    const off = subscribeAvatarCache(cb);
    const v0 = avatarCacheVersion();
    recordUserImage('u9', 'https://x/1.png');
    recordUserImage('u9', 'https://x/1.png');
    recordUserImage('u9', undefined);
    recordUserImage(undefined, 'https://x/2.png');
    recordUserImage('u9', null);
    expect(cb).toHaveBeenCalledTimes(2);
    expect(avatarCacheVersion()).toBe(v0 + 2);
    expect(userImage('u9')).toBeNull();
    off();
    recordUserImage('u9', 'character:pelmar-2');
    expect(cb).toHaveBeenCalledTimes(2);
  });

  describe('member colours', () => {
    // Ids whose hashed colour is the same: the case two members used to share a face colour.
    const clash = (() => {
      const want = presenceColor('m-0');
      const ids = ['m-0'];
      for (let i = 1; ids.length < 3; i++) if (presenceColor(`m-${i}`) === want) ids.push(`m-${i}`);
      return ids;
    })();
    const day = (d: number) => `2026-01-${String(d).padStart(2, '0')}T10:00:00Z`;

    it('gives members whose ids hash alike different colours, the same whatever order a device lists them in', () => {
      const roster = clash.map((userId, i) => ({ userId, joinedAt: day(i + 1) }));
      const a = assignMemberColors(roster);
      const b = assignMemberColors([roster[2], roster[0], roster[1], roster[0]]);
      expect(new Set(a.values()).size).toBe(3);
      expect([...b].sort()).toEqual([...a].sort());
      expect(a.get(clash[0])).toBe(presenceColor(clash[0]));
      // not the near twin next to the taken colour
      const at = (id: string) => PRESENCE_COLORS.indexOf(a.get(id) as (typeof PRESENCE_COLORS)[number]);
      expect([1, 11]).not.toContain((at(clash[1]) - at(clash[0]) + 12) % 12);
    });

    it('keeps earlier members\' colours when someone joins, and repeats one only once the palette is used up', () => {
      const roster = Array.from({ length: 13 }, (_, i) => ({ userId: `p${i}`, joinedAt: day(i + 1) }));
      const twelve = assignMemberColors(roster.slice(0, 12));
      const all = assignMemberColors([{ userId: clash[1], joinedAt: null }, ...roster]);
      expect(new Set(twelve.values()).size).toBe(12);
      for (const [id, c] of twelve) expect(all.get(id)).toBe(c);
      expect(all.size).toBe(14);
    });

    it('paints faces with the roster\'s colours and tells the faces once per change', () => {
      const cb = vi.fn();
      const off = subscribeAvatarCache(cb);
      const roster = [{ userId: clash[0], joinedAt: day(1) }, { userId: clash[1], joinedAt: day(2) }];
      setMemberColors(roster);
      setMemberColors([...roster].reverse());
      expect(cb).toHaveBeenCalledTimes(1);
      expect(presenceColor(clash[1])).not.toBe(presenceColor(clash[0]));
      expect(presenceColor(clash[1])).toBe(assignMemberColors(roster).get(clash[1]));
      setMemberColors([]);
      expect(presenceColor(clash[1])).toBe(presenceColor(clash[0]));
      expect(cb).toHaveBeenCalledTimes(2);
      off();
    });
  });
});
