import { beforeEach, describe, expect, it, vi } from 'vitest';
import { STARTER_NOTES, isEmptyTree } from './starter';
import { useAppStore } from '../store/appStore';
import { compactTitles, installBridge } from '../testing/harness';

// Wikilink targets outside code spans, without heading or alias.
function linksOf(md: string): string[] {
  const plain = md.replace(/`[^`]*`/g, '');
  return [...new Set([...plain.matchAll(/\[\[([^\]|#]+)[^\]]*\]\]/g)].map((m) => m[1].trim()))].sort();
}

const STARTER: [string, string[]][] = [
  ['Welcome.md', ['How ORLA Quill works', 'The graph view']],
  ['AGENTS.md', []],
  ['Getting Started/AGENTS.md', []],
  ['Getting Started/How ORLA Quill works.md', ['Wikilinks and backlinks', 'Local-first notes', 'Collaborating with your team', 'Working with your AI', 'The graph view', 'Keyboard shortcuts']],
  ['Getting Started/Keyboard shortcuts.md', ['The graph view', 'Wikilinks and backlinks', 'How ORLA Quill works']],
  ['Getting Started/Working with your AI.md', ['Atomic notes', 'Collaborating with your team', 'How ORLA Quill works', 'Ideas inbox', 'Weekly review']],
  ['Getting Started/Collaborating with your team.md', ['How ORLA Quill works', 'Working with your AI', 'Meeting notes', 'Website launch']],
  ['Concepts/AGENTS.md', []],
  ['Concepts/Local-first notes.md', ['How ORLA Quill works', 'Collaborating with your team']],
  ['Concepts/Wikilinks and backlinks.md', ['Atomic notes', 'Daily notes', 'Maps of Content', 'The graph view']],
  ['Concepts/Maps of Content.md', ['Atomic notes', 'Wikilinks and backlinks']],
  ['Concepts/Atomic notes.md', ['How to Take Smart Notes', 'Ideas inbox', 'Maps of Content', 'Wikilinks and backlinks']],
  ['Concepts/Daily notes.md', ['Ideas inbox', 'Weekly review', 'Wikilinks and backlinks']],
  ['Concepts/The graph view.md', ['Keyboard shortcuts', 'Maps of Content', 'Welcome', 'Wikilinks and backlinks']],
  ['Examples/AGENTS.md', []],
  ['Examples/Reading list.md', ['Atomic notes', 'How to Take Smart Notes', 'Ideas inbox']],
  ['Examples/How to Take Smart Notes.md', ['Atomic notes', 'Maps of Content', 'Reading list', 'Wikilinks and backlinks']],
  ['Examples/Website launch.md', ['Collaborating with your team', 'Meeting notes', 'Weekly review']],
  ['Examples/Meeting notes.md', ['Collaborating with your team', 'Ideas inbox', 'Website launch', 'Weekly review']],
  ['Examples/Ideas inbox.md', ['Atomic notes', 'Daily notes', 'How to Take Smart Notes', 'Local-first notes', 'Website launch', 'Weekly review']],
  ['Examples/Weekly review.md', ['Atomic notes', 'Daily notes', 'Ideas inbox', 'The graph view', 'Website launch', 'Welcome']],
];

describe('starter set', () => {
  it('holds the 21 notes in writing order', () => {
    expect(STARTER_NOTES.map((n) => n.path)).toEqual(STARTER.map(([p]) => p));
  });
  it.each(STARTER)('%s links to exactly its neighbours', (path, links) => {
    const note = STARTER_NOTES.find((n) => n.path === path)!;
    expect(linksOf(note.content)).toEqual([...links].sort());
  });
  it('links only to notes of the set', () => {
    const titles = new Set(STARTER_NOTES.map((n) => n.path.split('/').pop()!.replace(/\.md$/, '')));
    for (const n of STARTER_NOTES) for (const l of linksOf(n.content)) expect(titles, `${n.path} → ${l}`).toContain(l);
  });
  it.each([
    ['AGENTS.md', 'guide', 'meta, routing, guide'],
    ['Getting Started/AGENTS.md', 'index', 'getting-started, guide'],
    ['Concepts/AGENTS.md', 'index', 'concepts, guide'],
    ['Examples/AGENTS.md', 'index', 'examples, guide'],
  ])('%s opens with its front matter', (path, type, tags) => {
    const text = STARTER_NOTES.find((n) => n.path === path)!.content;
    expect(text.startsWith(`---\ntype: ${type}\nstatus: active\ntags: [${tags}]\n---\n`)).toBe(true);
  });
  it('routes the three folders in the vault-wide AGENTS.md and shows link syntax only as code', () => {
    const text = STARTER_NOTES[1].content;
    for (const f of ['Getting Started/', 'Concepts/', 'Examples/']) expect(text).toContain(`| \`${f}\` |`);
    expect(text).toContain('`[[Note title]]`');
  });
  it.each([[[], true], [[{ name: 'Empty', path: 'Empty', isDir: true }], false], [{ children: [] }, true], [{ children: null }, true], [null, true]])(
    'isEmptyTree(%o) is %s', (tree, want) => expect(isEmptyTree(tree as never)).toBe(want),
  );
});

// A vault on the fake back end: path → content, plus folders.
let files: Map<string, string>;
let folders: Set<string>;
let writes: string[];
let failAt: number;
let stamp: Record<string, unknown> | null;

function install() {
  installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
    switch (cmd) {
      case 'open_vault': return { path: a.path, name: 'v', epoch: 7 };
      case 'peek_vault_stamp': return stamp;
      case 'list_children': {
        const names = new Set<string>();
        for (const p of [...files.keys(), ...folders]) names.add(p.split('/')[0]);
        return [...names].map((n) => ({ name: n, path: n, isDir: folders.has(n) || !files.has(n) }));
      }
      case 'list_note_titles_compact': return compactTitles([...files.keys()].map((p) => ({ id: `id-${p}`, path: p, title: p })));
      case 'write_note_if_missing': {
        expect(a.expectedEpoch).toBe(7);
        if (writes.length === failAt) throw 'disk full (os error 28)';
        writes.push(a.path as string);
        if (files.has(a.path as string)) return false;
        files.set(a.path as string, a.content as string);
        return true;
      }
      case 'note_exists': return files.has(a.path as string);
      case 'read_note': return files.get(a.path as string) ?? '';
      case 'get_backlinks': return [];
      default: return null;
    }
  });
}

describe('seeding a vault', () => {
  beforeEach(() => {
    files = new Map();
    folders = new Set();
    writes = [];
    failAt = -1;
    stamp = null;
    install();
    useAppStore.getState().setVault(null);
  });
  const adopt = (seed = true) => useAppStore.getState().adoptOpenedVault({ path: '/home/u/V', name: 'V', epoch: 7 }, { seed });

  it('writes the set into an empty local vault and opens the welcome note', async () => {
    await adopt();
    expect(writes).toEqual(STARTER.map(([p]) => p));
    const st = useAppStore.getState();
    expect(st.openNotePath).toBe('Welcome.md');
    expect(st.openNoteText).toContain('# Welcome to ORLA Quill');
    expect(Object.keys(st.titles)).toHaveLength(21);
    // The tree is no longer empty: a second try writes nothing.
    expect(await st.seedLocalVaultIfEmpty()).toBe(false);
    expect(writes).toHaveLength(21);
  });

  it.each([
    ['one empty folder', () => folders.add('Empty'), true],
    ['one note', () => files.set('Mine.md', 'x'), true],
    ['a synced folder', () => (stamp = { path: '/home/u/V', organizationId: 'org-1' }), true],
    ['no seeding asked', () => {}, false],
  ])('leaves a vault with %s alone', async (_n, prepare, seed) => {
    prepare();
    await adopt(seed);
    expect(writes).toEqual([]);
  });

  it('keeps what was written before a failure and opens nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    failAt = 5;
    await adopt();
    expect([...files.keys()]).toEqual(STARTER.slice(0, 5).map(([p]) => p));
    expect(useAppStore.getState().openNotePath).toBeNull();
    expect(warn).toHaveBeenCalledWith('[seed] failed to write starter content', 'disk full (os error 28)');
    warn.mockRestore();
  });

  it('opens an existing welcome note when no note is open', async () => {
    files.set('Welcome.md', 'hello');
    await adopt(false);
    expect(useAppStore.getState().openNotePath).toBe('Welcome.md');
  });
});
