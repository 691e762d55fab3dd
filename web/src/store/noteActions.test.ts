import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from './appStore';
import { remapTabList } from './noteActions';
import { compactTitles, installBridge } from '../testing/harness';
import { subscribeNotices } from '../sync/notices';
import { seamOf } from '../testSeam';
import { provideNoteBridges } from '../bridge';

let reads: string[];
beforeEach(() => {
  reads = [];
  installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
    if (cmd === 'read_note') reads.push(a.path as string);
    if (cmd === 'list_tags') return [{ name: 'idea', count: 2 }];
    if (cmd === 'create_note') throw new Error('must not be called');
    return cmd === 'read_note' ? 'text' : null;
  });
  useAppStore.getState().setVault(null);
  useAppStore.getState().setVault({ path: '/v', name: 'v', epoch: 1 });
  // a local vault of nobody signed in: no sync decision to wait for
  useAppStore.setState({ authStatus: 'signed-out' });
});

describe('tabs when notes move or vanish', () => {
  it.each([
    [['A/x.md', 'A/y.md', 'B.md'], 'A', 'C', ['C/x.md', 'C/y.md', 'B.md']],
    [['Ab.md', 'A/x.md'], 'A', 'Z', ['Ab.md', 'Z/x.md']],
    [['a.md', 'b.md'], 'a.md', 'b.md', ['b.md']],
  ])('%o with %s → %s', (tabs, from, to, want) => expect(remapTabList(tabs, from, to)).toEqual(want));

  it('prunes tabs at or under removed paths and closes the open note among them', () => {
    useAppStore.setState({ openTabs: ['A/x.md', 'Ab.md', 'n.md'], openNotePath: 'A/x.md', openNoteText: 't' });
    useAppStore.getState().pruneTabs(['A']);
    const s = useAppStore.getState();
    expect([s.openTabs, s.openNotePath, s.openNoteText]).toEqual([['Ab.md', 'n.md'], null, null]);
  });

  it('follows a rename of the open note into its new path', async () => {
    useAppStore.setState({ openTabs: ['Old/n.md'], openNotePath: 'Old/n.md', openNoteText: 't' });
    useAppStore.getState().followNoteRename('Old', 'New');
    await vi.waitFor(() => expect(useAppStore.getState().openNotePath).toBe('New/n.md'));
    expect([useAppStore.getState().openTabs, reads]).toEqual([['New/n.md'], ['New/n.md']]);
  });
});

describe('vault view', () => {
  it('loads tags and refuses notes at the top of a frozen root', async () => {
    await useAppStore.getState().refreshTags();
    expect(useAppStore.getState().tags).toEqual([{ name: 'idea', count: 2 }]);
    useAppStore.getState().setRootFrozen(true);
    expect(await useAppStore.getState().createNoteIn('')).toBeNull();
    useAppStore.getState().setVault({ path: '/w', name: 'w', epoch: 2 });
    expect([useAppStore.getState().tags, useAppStore.getState().rootFrozen]).toEqual([[], false]);
  });
});

describe('new notes', () => {
  it('a created note opens with its document id known, after "Untitled" was taken', async () => {
    const notes = new Map([['Untitled.md', 'd0']]);
    installBridge(async (cmd: string, a: Record<string, unknown> = {}) => {
      if (cmd === 'create_note') {
        const path = `${a.name}.md`;
        if (notes.has(path)) throw new Error('a note with that name already exists');
        notes.set(path, `d${notes.size}`);
        return path;
      }
      if (cmd === 'list_note_titles_compact') return compactTitles([...notes].map(([path, id]) => ({ id, path, title: '' })));
      if (cmd === 'read_note') return '';
      return null;
    });
    expect(await useAppStore.getState().createNoteIn('')).toBe('Untitled 1.md');
    const s = useAppStore.getState();
    expect([s.openNotePath, s.openNoteText, s.titles['Untitled 1.md']?.id]).toEqual(['Untitled 1.md', '', 'd1']);
  });
});

describe('a note-named file that is not text', () => {
  it('opens as a file without an error notice, and the other tabs keep working', async () => {
    installBridge(async (cmd: string, a: { path?: string } = {}) => {
      if (cmd !== 'read_note') return null;
      if (a.path === 'pic.md') throw "Couldn't read the note /v/pic.md: stream did not contain valid UTF-8";
      if (a.path === 'gone.md') throw "Couldn't read the note /v/gone.md: No such file or directory (os error 2)";
      return `text of ${a.path}`;
    });
    seamOf('notices').reset();
    let notices: string[] = [];
    const stop = subscribeNotices((l) => (notices = l.map((n) => n.text)));
    const st = () => useAppStore.getState();
    const view = () => [st().openNotePath, st().openNoteText, st().notTextPath];
    await st().openNoteByPath('a.md');
    await st().openNoteByPath('pic.md');
    expect(view()).toEqual(['pic.md', null, 'pic.md']);
    await st().openNoteByPath('a.md');
    expect(view()).toEqual(['a.md', 'text of a.md', null]);
    await st().openNoteByPath('pic.md');
    expect(view()).toEqual(['pic.md', null, 'pic.md']);
    expect([st().openTabs, notices]).toEqual([['a.md', 'pic.md'], []]);
    // Other read failures still tell the user.
    await st().openNoteByPath('gone.md');
    expect(notices).toEqual(["Couldn't open gone.md: Couldn't read the note /v/gone.md: No such file or directory (os error 2)"]);
    stop();
  });
});

describe('a note with a stored document', () => {
  const gone = "Couldn't read the note /v/a.md: No such file or directory (os error 2)";
  it.each([
    ['opens from it before its text comes, and takes the text after', 'text', ['a.md', 'the text', null], []],
    ['is closed again when its file cannot be read', 'gone', [null, null, null], [`Couldn't open a.md: ${gone}`]],
    ['shows as a file when its file is not text', 'binary', ['a.md', null, 'a.md'], []],
  ])('%s', async (_n, file, want, wantNotices) => {
    let release!: () => void;
    const gate = new Promise<void>((ok) => (release = ok));
    installBridge(async (cmd: string) => {
      if (cmd !== 'read_note') return null;
      await gate;
      if (file === 'gone') throw gone;
      if (file === 'binary') throw "Couldn't read the note /v/a.md: stream did not contain valid UTF-8";
      return 'the text';
    });
    provideNoteBridges({ flush: async () => {}, flushBeforeReload: async () => {}, closeDoc: async () => false, editingDoc: () => null, fileChanged: () => {}, loadAhead: () => ({ stored: Promise.resolve(true), based: Promise.resolve(true) }) });
    useAppStore.setState({ titles: { 'a.md': { id: 'da', path: 'a.md', title: 'a' } } });
    seamOf('notices').reset();
    let notices: string[] = [];
    const stop = subscribeNotices((l) => (notices = l.map((n) => n.text)));
    const st = () => useAppStore.getState();
    try {
      const opening = st().openNoteByPath('a.md');
      await vi.waitFor(() => expect([st().openNotePath, st().openingPath]).toEqual(['a.md', null]));
      expect(st().openNoteText).toBeNull();
      release();
      await opening;
      expect([[st().openNotePath, st().openNoteText, st().notTextPath], notices]).toEqual([want, wantNotices]);
    } finally {
      stop();
      provideNoteBridges(null);
    }
  });
});
