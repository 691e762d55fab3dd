// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { expandTitles } from './titles';
import { compactTitles } from '../testing/harness';
import type { NoteTitle } from './types';

describe('compact titles', () => {
  it('expands the back end answer into paths and titles in its order', () => {
    expect(expandTitles({
      folders: ['', 'A/B', 'A'],
      notes: [1, 'Deep.md', 'n', null, 0, 'Root.md', 'r', 'Other', 2, 'v1.2.md', 'd', null, 2, '.hidden', 'h', null, 0, 'plain', 'x', null, 2, 'E.md', 'e', ''],
    })).toEqual([
      { id: 'n', path: 'A/B/Deep.md', title: 'Deep' },
      { id: 'r', path: 'Root.md', title: 'Other' },
      { id: 'd', path: 'A/v1.2.md', title: 'v1.2' },
      { id: 'h', path: 'A/.hidden', title: '.hidden' },
      { id: 'x', path: 'plain', title: 'plain' },
      { id: 'e', path: 'A/E.md', title: '' },
    ]);
  });

  it.each<[string, NoteTitle[]]>([
    ['empty vault', []],
    ['stems, own titles and a title that is the whole name', [
      { id: '1', path: 'Ä/Ünï.md', title: 'Ünï' }, { id: '2', path: 'x/y/z.md', title: 'Zed' }, { id: '3', path: 'Same.md', title: 'Same.md' },
    ]],
  ])('round trip: %s', (_, list) => {
    expect(expandTitles(compactTitles(list))).toEqual(list);
  });
});
