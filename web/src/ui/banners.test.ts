import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BannerArbiter, FADE_MS, shownBanner, type BannerKey } from './banners';
import { releaseNoteLines, whatsNewLines } from '../shell/whatsNew';
import { runTabAction, tabMenuItems, type TabAction } from '../shell/tabMenu';
import { promptButtons } from '../shell/Prompts';
import {
  assessServerCompatibility, currentServerNotice, getHealth, HEALTH_POLL_MS, parseHealth, serverNoticeFor,
  watchServerVersion,
} from '../server/serverNotice';
import { backlinkDetail, emptyStateKind, emptyStateText } from '../shell/emptyState';
import * as up from './updater';
import { openFileRequest, setHomeRequest } from '../shell/windowEvents';
import { sidebarCollapse, type CollapseInputs } from '../shell/sidebarCollapse';
import { seamOf } from '../testSeam';

describe('banner arbitration', () => {
  it.each<[BannerKey[], BannerKey | null]>([
    [[], null],
    [['removed-on-disk'], 'removed-on-disk'],
    [['sync-paused', 'root-missing'], 'root-missing'],
    [['removed-on-disk', 'create-refusal', 'not-syncing'], 'not-syncing'],
    [['closed-app-changes', 'held-delete', 'vault-unsynced'], 'held-delete'],
    [['membership-lost', 'root-restored'], 'membership-lost'],
  ])('wished %j shows %s', (wished, want) => {
    expect(shownBanner(Object.fromEntries(wished.map((k) => [k, true])))).toBe(want);
    const a = new BannerArbiter();
    wished.forEach((k) => a.wish(k, true));
    expect(a.shown()).toBe(want);
  });

  it('dismissing the root-missing banner lets the sync-paused banner appear', () => {
    const a = new BannerArbiter();
    const seen: (BannerKey | null)[] = [];
    a.subscribe(() => seen.push(a.shown()));
    a.wish('sync-paused', true);
    a.wish('root-missing', true);
    a.wish('root-missing', false);
    expect(seen).toEqual(['sync-paused', 'root-missing', 'sync-paused']);
  });

  describe('fade', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('counts 20 s from becoming the shown banner, not from the first wish', () => {
      const a = new BannerArbiter();
      const fade = vi.fn(() => a.wish('sync-paused', false));
      a.wish('root-missing', true);
      a.wish('sync-paused', true);
      a.setFade('sync-paused', fade);
      vi.advanceTimersByTime(30_000);
      expect(fade).not.toHaveBeenCalled();
      a.wish('root-missing', false);
      expect(a.shown()).toBe('sync-paused');
      vi.advanceTimersByTime(FADE_MS - 1);
      expect(fade).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(fade).toHaveBeenCalledTimes(1);
      expect(a.shown()).toBeNull();
    });

    it('a held banner stays; releasing the hold restarts the clock', () => {
      const a = new BannerArbiter();
      const fade = vi.fn();
      a.wish('closed-app-changes', true);
      a.setFade('closed-app-changes', fade, true);
      vi.advanceTimersByTime(FADE_MS * 2);
      expect(fade).not.toHaveBeenCalled();
      a.setFade('closed-app-changes', fade, false);
      vi.advanceTimersByTime(FADE_MS);
      expect(fade).toHaveBeenCalledTimes(1);
    });

    it('a banner pushed aside before its time does not fade later behind another', () => {
      const a = new BannerArbiter();
      const fade = vi.fn();
      a.wish('create-refusal', true);
      a.setFade('create-refusal', fade);
      vi.advanceTimersByTime(10_000);
      a.wish('root-missing', true);
      vi.advanceTimersByTime(FADE_MS);
      expect(fade).not.toHaveBeenCalled();
    });

    it('a banner without a fade action stays up', () => {
      const a = new BannerArbiter();
      a.wish('removed-on-disk', true);
      vi.advanceTimersByTime(FADE_MS * 3);
      expect(a.shown()).toBe('removed-on-disk');
    });
  });
});

describe("What's New", () => {
  const notes = [
    '<!-- build 77 -->',
    '## v1.2.0',
    '- **Faster** search',
    '* Tabs keep their place',
    '',
    '### Fixes',
    '• A crash on start',
    'See the assets below for downloads',
    '- four', '- five', '- six',
    '## 1.1.0',
    '- old line',
  ].join('\n');

  it.each<[string | null, string, string[]]>([
    [notes, '1.2.0', ['Faster search', 'Tabs keep their place', 'A crash on start', 'four', 'five']],
    [notes, '1.1.0', ['old line']],
    [notes, '9.0.0', ['Faster search', 'Tabs keep their place', 'A crash on start', 'four', 'five']],
    ['Plain text\n\n- and a bullet', '2.0.0', ['Plain text', 'and a bullet']],
    ['# Only a heading\n<!-- note -->', '2.0.0', []],
    [null, '2.0.0', []],
  ])('notes → lines (%#)', (text, version, want) => {
    expect(releaseNoteLines(text, version)).toEqual(want);
  });

  it.each<[{ version: string; notes: string | null } | null, boolean]>([
    [{ version: '1.2.0', notes }, true],
    [{ version: '1.2.0', notes: notes + '\n<!-- pelmar:silent -->' }, false],
    [{ version: '1.2.0', notes: '## v1.2.0\n' }, false],
    [{ version: '1.2.0', notes: null }, false],
    [null, false],
  ])('stash %# shows: %s', (stash, shows) => {
    expect(whatsNewLines(stash) !== null).toBe(shows);
  });
});

describe('update gate', () => {
  beforeEach(() => seamOf('updater').reset());

  it('rises when the server asks for a newer client and stays through later checks', async () => {
    await up.checkAndInstall();
    expect(seamOf('updater').gateRaised()).toBe(false);
    await up.serverNeedsNewerClient();
    expect(seamOf('updater').gateRaised()).toBe(true);
    await up.checkAndInstall();
    expect(up.updateState()).toEqual({ phase: 'uptodate' });
    expect(seamOf('updater').gateRaised()).toBe(true);
  });
});

describe('tab context menu', () => {
  const disabled = (tabs: string[], path: string) =>
    Object.fromEntries(tabMenuItems(tabs, path).map((i) => [i.action, i.disabled]));

  it.each<[string[], string, Record<TabAction, boolean>]>([
    [['a.md'], 'a.md', { close: false, 'close-others': true, 'close-right': true, 'close-all': false }],
    [['a.md', 'b.md', 'c.md'], 'a.md', { close: false, 'close-others': false, 'close-right': false, 'close-all': false }],
    [['a.md', 'b.md', 'c.md'], 'c.md', { close: false, 'close-others': false, 'close-right': true, 'close-all': false }],
  ])('%j on %s', (tabs, path, want) => expect(disabled(tabs, path)).toEqual(want));

  it('labels are the menu texts in order', () => {
    expect(tabMenuItems(['a.md', 'b.md'], 'a.md').map((i) => i.label)).toEqual(['Close', 'Close others', 'Close tabs to the right', 'Close all']);
  });

  it.each<[TabAction, string, unknown[]]>([
    ['close', 'closeTab', ['b.md']],
    ['close-others', 'closeOtherTabs', ['b.md']],
    ['close-right', 'closeTabsToRight', ['b.md']],
    ['close-all', 'closeAllTabs', []],
  ])('%s calls the store operation %s', (action, op, args) => {
    const ops = { closeTab: vi.fn(), closeOtherTabs: vi.fn(), closeTabsToRight: vi.fn(), closeAllTabs: vi.fn() };
    runTabAction(ops, action, 'b.md');
    for (const [name, fn] of Object.entries(ops)) {
      if (name === op) expect(fn).toHaveBeenCalledWith(...args);
      else expect(fn).not.toHaveBeenCalled();
    }
  });
});

describe('vault-folder prompt buttons', () => {
  it.each<[Parameters<typeof promptButtons>[0], string[]]>([
    [null, ['Open a folder…', 'Start with an empty folder']],
    [{ missing: true }, ['Locate folder…', 'Restore here']],
    [{ documentsDenied: true }, ['Open System Settings', 'Try again']],
  ])('%j → %j', (reason, want) => expect(promptButtons(reason)).toEqual(want));
});

describe('server version notice', () => {
  const url = 'https://team.example.org';
  it.each<[unknown, string, string | null]>([
    [{ ok: true, features: ['notes-with-state', 'bootstrap-only'] }, url, null],
    [{ ok: true, features: ['bootstrap-only', 7], version: '0.9.1' }, url,
      'Your team server is behind this app. Ask its administrator to update the server to keep sync working.\nMissing: notes-with-state\nServer version: 0.9.1'],
    [{ ok: true }, 'https://hosted.example.com/', 'The ORLA Quill team server is being updated. Some sync features are paused until it finishes.\nMissing: notes-with-state\nServer version: unknown (older than feature reporting)'],
    [{ ok: 'yes', features: [] }, url, null],
    [null, url, null],
  ])('health %j at %s', (body, at, tooltip) => {
    const c = assessServerCompatibility(parseHealth(body), at, undefined, 'https://HOSTED.example.com');
    expect(serverNoticeFor(c)?.tooltip ?? null).toBe(tooltip);
  });

  it.each<[string, (() => Promise<Response>)]>([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['a 502', async () => new Response('bad gateway', { status: 502 })],
    ['a body that is not JSON', async () => new Response('<html>', { status: 200 })],
  ])('getHealth reads %s as no record, without throwing', async (_name, answer) => {
    const fetchImpl = vi.fn(answer) as unknown as typeof fetch;
    await expect(getHealth(url + '/', fetchImpl)).resolves.toBeNull();
    expect((fetchImpl as unknown as { mock: { calls: unknown[][] } }).mock.calls[0][0]).toBe(url + '/health');
  });
});

describe('editor empty state and backlinks', () => {
  const base = { signedIn: true, synced: true, live: true, readableItems: 0, hiddenContent: true, isOwner: false };
  it.each<[Partial<typeof base>, string]>([
    [{}, 'nothing-shared'],
    [{ isOwner: true }, 'none'],
    [{ hiddenContent: false }, 'empty-vault'],
    [{ readableItems: 3 }, 'none'],
    [{ signedIn: false }, 'none'],
    [{ live: false }, 'none'],
  ])('%j → %s', (patch, want) => expect(emptyStateKind({ ...base, ...patch })).toBe(want));

  it('texts name the owner and the vault, and the shortcut uses Ctrl', () => {
    expect(emptyStateText('nothing-shared', { ownerName: 'Ada', vaultName: 'Lab', mod: 'Ctrl+' }).body).toBe(
      "Ada hasn't given you access to any folders or notes in Lab. Ask them to share something with you.");
    expect(emptyStateText('none', { mod: 'Ctrl+' }).title).toBe('Select a note, or press Ctrl+N to create one.');
    expect(emptyStateText('none', { mod: 'Ctrl+', canCreateRoot: false }).title).toBe('Select a note.');
  });

  it.each<[string, string | undefined, string]>([
    ['Projects/Plan.md', 'Roadmap', 'Projects · as “Roadmap”'],
    ['Projects/Plan.md', ' roadmap 2026 ', 'Projects · as “roadmap 2026”'],
    ['Projects/Plan.md', ' ideas ', 'Projects'],
    ['Plan.md', 'Other', 'as “Other”'],
    ['Plan.md', undefined, ''],
  ])('backlink from %s as %s to the note Ideas', (path, text, want) => expect(backlinkDetail(path, text, 'Ideas')).toBe(want));
});

describe('window events', () => {
  it.each<[unknown, unknown]>([
    [{ path: 'Home.html', scope: 'personal' }, { path: 'Home.html', scope: 'personal' }],
    [{ path: 'Home.html', scope: 'vault' }, { path: 'Home.html', scope: 'vault' }],
    [{ path: 'Home.html' }, { path: 'Home.html' }],
    [{ path: 'Home.html', scope: 'team' }, null],
    [{ path: 7 }, null],
    ['Home.html', null],
    [null, null],
  ])('pelmar:set-home %j → %j', (detail, want) => expect(setHomeRequest(detail)).toEqual(want));

  it.each<[unknown, string | null]>([['a/b.md', 'a/b.md'], ['', null], [{ path: 'x' }, null]])(
    'pelmar:open-file %j → %s', (detail, want) => expect(openFileRequest(detail)).toBe(want));
});

describe('server version watch', () => {
  afterEach(() => {
    vi.useRealTimers();
    seamOf('server notice').reset();
  });

  it('asks at once and every ten minutes; a stopped watch ignores late answers', async () => {
    vi.useFakeTimers();
    let features = ['notes-with-state'];
    let hold: Promise<void> = Promise.resolve();
    const fetchImpl = vi.fn(async () => {
      const body = JSON.stringify({ ok: true, features });
      await hold;
      return new Response(body, { status: 200 });
    }) as unknown as typeof fetch;
    const stop = watchServerVersion('https://team.example.org', { fetchImpl });
    await vi.advanceTimersByTimeAsync(0);
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    expect(currentServerNotice()).toBeNull();
    features = [];
    await vi.advanceTimersByTimeAsync(HEALTH_POLL_MS);
    expect(fetchImpl).toHaveBeenCalledTimes(2);
    expect(currentServerNotice()?.text).toMatch(/^Your team server is behind this app\./);
    // The next answer would clear the notice, but it arrives after the stop.
    features = ['notes-with-state'];
    let release = () => {};
    hold = new Promise((r) => (release = r));
    await vi.advanceTimersByTimeAsync(HEALTH_POLL_MS);
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    stop();
    release();
    await vi.advanceTimersByTimeAsync(HEALTH_POLL_MS * 2);
    expect(fetchImpl).toHaveBeenCalledTimes(3);
    expect(currentServerNotice()).not.toBeNull();
  });

  it('no server address: no request and no notice', () => {
    const fetchImpl = vi.fn() as unknown as typeof fetch;
    watchServerVersion(null, { fetchImpl })();
    expect(fetchImpl).not.toHaveBeenCalled();
    expect(currentServerNotice()).toBeNull();
  });
});

describe('sidebar collapse sources', () => {
  const base: CollapseInputs = { activationKey: null, toggledKey: null, openIsHome: false, transientHidden: false, storedHidden: false };
  it.each<[Partial<CollapseInputs>, boolean, string]>([
    [{}, false, 'stored'],
    [{ storedHidden: true }, true, 'stored'],
    [{ openIsHome: true, storedHidden: true }, false, 'home'],
    [{ openIsHome: true, transientHidden: true }, true, 'home'],
    [{ activationKey: 'k1', openIsHome: true }, true, 'activation'],
    [{ activationKey: 'k1', toggledKey: 'k1' }, false, 'activation'],
    [{ activationKey: 'k2', toggledKey: 'k1' }, true, 'activation'],
  ])('%j → hidden %s from %s', (patch, hidden, source) =>
    expect(sidebarCollapse({ ...base, ...patch })).toEqual({ hidden, source }));
});
