// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import {
  RememberedPassword, displayServerAddress, lockoutSeconds, lockoutText, parseServerAddress, plainHttpHint, resetErrorText, serverFailureMessage,
} from './authHelpers';
import { ApiError, ServerCheckError } from '../server';
import { addAttachments, bugReportError, formatSize, isVideoLink, screenshotNames } from './bugReport';
import { NameSaver } from './AccountSettings';
import { TOO_DETAILED, encodeSquare } from './imageEncoder';
import { updateLine } from '../ui/updater';
import { previewColumn, sliderToWidth, widthToSlider } from './AppearanceControls';
import { joinCodeText, otherAccountsNote, roleName, shownSlug, splitLocalFolders } from './VaultsPage';

const MiB = 1024 * 1024;

describe('server addresses', () => {
  it.each([
    ['notes.team.org/', 'https://notes.team.org'],
    ['  http://127.0.0.1:4000/base//  ', 'http://127.0.0.1:4000/base'],
    ['ftp://files.example', null],
    ['', null],
    ['https://', null],
  ])('parseServerAddress(%j) = %j', (text, out) => expect(parseServerAddress(text)).toBe(out));

  it.each([
    ['http://team.example', 'Installed builds can only use plain http on localhost — this server needs https.'],
    ['http://localhost:3000', null],
    ['http://[::1]:3000', null],
    ['https://team.example', null],
  ])('plainHttpHint(%s)', (a, out) => expect(plainHttpHint(a)).toBe(out));

  it('adds the https hint only to an unreachable plain http address', () => {
    const down = new ServerCheckError('unreachable', 'Down.');
    expect(serverFailureMessage(down, 'http://team.example')).toBe('Down. Installed builds can only use plain http on localhost — this server needs https.');
    expect(serverFailureMessage(new ServerCheckError('not-pelmar', 'Nope.'), 'http://team.example')).toBe('Nope.');
    expect(displayServerAddress('https://a.example:8443/x/')).toBe('a.example:8443/x');
  });
});

describe('lock-out', () => {
  it.each([
    [{}, 60], [{ retryAfterSeconds: 2.2 }, 3], [{ retryAfterSeconds: -1 }, 60], [null, 60],
  ])('429 body %j locks for %i s', (body, s) => expect(lockoutSeconds(body)).toBe(s));
  it.each([
    [61_000, '2 minutes'], [60_000, '1 minute'], [1_000, '1 second'], [200, '1 second'], [59_000, '59 seconds'],
  ])('%i ms reads %s', (ms, time) => expect(lockoutText(ms)).toBe(`Too many attempts. Try again in ${time}, or reset your password.`));
});

describe('reset failures', () => {
  const e = (status: number, body: unknown) => new ApiError(status, 'HTTP x', body);
  it.each([
    [e(400, { error: 'no_account' }), "There's no account for a@x on h. Check the address — or the server, if your team runs its own — or sign up instead."],
    [e(404, {}), "There's no account for a@x on h. Check the address — or the server, if your team runs its own — or sign up instead."],
    [e(500, { error: 'send_failed', message: '  SMTP\n down ' }), "The reset email couldn't be sent. SMTP down Try again in a minute, or contact whoever runs this server."],
    [e(429, { error: 'too_many_requests' }), 'Too many reset requests for this address. Try again in an hour.'],
    [e(501, { error: 'email_not_configured' }), "This server can't send email, so passwords can't be reset from here. Ask whoever runs it to set a new password for you."],
    [new Error(''), 'Could not request a reset.'],
  ])('%#', (err, text) => expect(resetErrorText(err, 'a@x', 'h')).toBe(text));
});

describe('remembered password', () => {
  it('is offered only for its server and e-mail, and a switch change voids a queued read', async () => {
    const store = new Map<string, string>();
    let on = true;
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const kc = {
      get: vi.fn(async (k: string) => store.get(k) ?? null),
      set: vi.fn(async (k: string, v: string) => {
        await gate;
        store.set(k, v);
      }),
      delete: vi.fn(async (k: string) => void store.delete(k)),
    };
    const r = new RememberedPassword(kc, () => on);
    const written = r.write('http://s/', 'A@x ', 'pw');
    const queued = r.read('http://s', 'a@x');
    r.switched();
    on = false;
    release();
    await written;
    expect(await queued).toBeNull();
    on = true;
    await r.write('http://s', 'a@x', 'pw');
    expect(await r.read('http://s', 'a@x')).toBe('pw');
    expect(await r.read('http://other', 'a@x')).toBeNull();
    expect(await r.read('http://s', 'b@x')).toBeNull();
  });
});

describe('bug report', () => {
  const f = (name: string, size: number) => ({ name, size });
  it.each([
    ['five files keep three', [f('1.png', 1), f('2.png', 1), f('3.png', 1), f('4.png', 1), f('5.png', 1)], 3, ['You can attach up to 3 files.']],
    ['a 6 MiB video', [f('v.mp4', 6 * MiB)], 0, ['v.mp4 is over 5.0 MB. For a longer recording, paste a Loom link instead.']],
    ['the total over 10 MiB', [f('a.png', 4 * MiB), f('b.png', 4 * MiB), f('c.png', 3 * MiB)], 2, ['Attachments can add up to 10.0 MB in total.']],
    ['a wrong type', [f('x.exe', 1), f('ok.log', 1)], 1, ["x.exe can't be attached. Use an image, PDF, text or log file, JSON, ZIP or a short video."]],
  ])('%s', (_n, files, kept, errors) => {
    const r = addAttachments([], files);
    expect([r.files.length, r.errors]).toEqual([kept, errors]);
  });

  it('names pasted screenshots and reads sizes and links', () => {
    expect(screenshotNames(['png', 'jpg'], new Date(2026, 0, 2, 3, 4, 5))).toEqual([
      'Screenshot 2026-01-02 03.04.05 (1).png', 'Screenshot 2026-01-02 03.04.05 (2).jpg']);
    expect([formatSize(1023), formatSize(1536), formatSize(5 * MiB)]).toEqual(['1023 B', '2 KB', '5.0 MB']);
    expect([isVideoLink(''), isVideoLink('loom.com/share/x'), isVideoLink('https://loom.com/x')]).toEqual([true, false, true]);
  });

  it.each([
    [new ApiError(429, 'x'), "You've sent several reports in the last hour. Please try again a little later."],
    [new ApiError(400, 'x', { code: 'attachments_too_large' }), 'The attachments are too large. Remove one, or share a Loom link instead.'],
    [new ApiError(400, 'Bad words', {}), 'Bad words'],
    [new TypeError('fetch failed'), "Couldn't reach the server. Check your connection and try again."],
  ])('refusal %#', (err, text) => expect(bugReportError(err)).toBe(text));
});

describe('profile name', () => {
  it('saves a settled name once and never an empty or repeated one', async () => {
    vi.useFakeTimers();
    const save = vi.fn(async () => {});
    const s = new NameSaver(save, 700);
    expect(s.typed('  ', 'Ann')).toBe('empty');
    s.typed('Bo', 'Ann');
    s.typed('Bob', 'Ann');
    await vi.advanceTimersByTimeAsync(700);
    await s.flush('Bob', 'Ann');
    expect(s.typed('Ann', 'Ann')).toBe('same');
    await vi.advanceTimersByTimeAsync(700);
    vi.useRealTimers();
    expect(save.mock.calls).toEqual([['Bob']]);
  });

  it('a failed save can be retried', async () => {
    const save = vi.fn().mockRejectedValueOnce(new Error('x')).mockResolvedValue(undefined);
    const s = new NameSaver(save);
    await expect(s.flush('Bob', 'Ann')).rejects.toThrow('x');
    await s.flush('Bob', 'Ann');
    expect(save).toHaveBeenCalledTimes(2);
  });
});

describe('square image', () => {
  const surface = (png: number, jpeg: number) => {
    const drawn: number[][] = [];
    return {
      drawn,
      draw: (_s: unknown, sx: number, sy: number, side: number) => void drawn.push([sx, sy, side]),
      encode: (type: string) => (type === 'image/png' ? 'p'.repeat(png) : 'j'.repeat(jpeg)),
    };
  };
  it.each([
    ['PNG when it fits', 10, 5, 'p'],
    ['JPEG when PNG is too long', 200, 50, 'j'],
  ])('%s', (_n, png, jpeg, first) => {
    const s = surface(png, jpeg);
    expect(encodeSquare(s, {} as CanvasImageSource, 300, 100, 100)[0]).toBe(first);
    expect(s.drawn).toEqual([[100, 0, 100]]);
  });
  it('refuses a picture too detailed for both', () => {
    expect(() => encodeSquare(surface(200, 200), {} as CanvasImageSource, 10, 10, 100)).toThrow(TOO_DETAILED);
  });
});

describe('about line and sliders', () => {
  it.each([
    [{ phase: 'uptodate' as const }, 'Updates are not configured in this build.'],
    [{ phase: 'failed' as const, version: '', message: 'this server needs a newer version' }, 'this server needs a newer version'],
    [{ phase: 'failed' as const, version: '1.2', message: '' }, "Couldn't install version 1.2"],
    [{ phase: 'checking' as const }, undefined],
  ])('%j', (s, text) => expect(updateLine(s)?.text).toBe(text));
  it('width slider rounds into range and ends at full', () => {
    expect([widthToSlider(61), widthToSlider('full'), sliderToWidth(124), sliderToWidth(62)]).toEqual([60, 124, 'full', 64]);
  });
});

describe('content width preview', () => {
  it.each([
    ['a narrow measure, centred', 60, { left: 65.6, width: 168.75 }],
    ['a measure wider than the room', 120, { left: 20, width: 260 }],
    ['full width', 'full' as const, { left: 20, width: 260 }],
  ])('%s', (_n, measure, want) => {
    // A 960 px pane with 64 px gutters drawn 300 px wide; 9 px characters.
    const got = previewColumn({ measure, charWidth: 9, gutter: 64, pane: 960, previewWidth: 300 });
    expect(got.left).toBeCloseTo(want.left, 0);
    expect(got.width).toBeCloseTo(want.width, 0);
  });
});

describe('vault page details', () => {
  it.each([['owner', 'Owner'], ['admin', 'Admin'], ['member', 'Member'], [undefined, '—'], ['guest', '—']])('role %s reads %s', (role, text) => {
    expect(roleName(role)).toBe(text);
  });
  it.each([['Team Notes', 'team-notes', 'team-notes'], ['Team', 'team', null], ['Team', undefined, null]])('%s with slug %s shows %s', (name, slug, shown) => {
    expect(shownSlug(name, slug)).toBe(shown);
  });
});

describe('local folders of the Vaults page', () => {
  const r = (name: string) => ({ name, path: `/v/${name}` });
  it.each([
    ['only local ones, the open one first', { a: 'local', b: 'local', c: 'member' }, '/v/b', [], ['b', 'a'], 0],
    ['other accounts are counted, not listed', { a: 'foreign', b: 'foreign', c: 'local' }, null, [], ['c'], 2],
    ['a folder bound to a vault is not local', { a: 'local', b: 'local', c: 'local' }, null, ['/v/a'], ['b', 'c'], 0],
    ['still being read: left out', { a: undefined, b: 'local', c: 'local' }, null, [], ['b', 'c'], 0],
    ['the open folder stays while unread', { a: undefined, b: 'foreign', c: 'foreign' }, '/v/a', [], ['a'], 2],
  ] as const)('%s', (_n, cls, open, bound, names, foreign) => {
    const classes = Object.fromEntries(Object.entries(cls).map(([k, v]) => [`/v/${k}`, v]));
    const got = splitLocalFolders([r('a'), r('b'), r('c')], classes, open, new Set(bound));
    expect(got.locals.map((x) => x.name)).toEqual(names);
    expect(got.foreign).toBe(foreign);
  });
  it.each([[0, null], [1, '1 more belongs to another account.'], [3, '3 more belong to other accounts.']])('%i other folders: %s', (n, text) => {
    expect(otherAccountsNote(n)).toBe(text);
  });
  it('join codes are upper-cased as typed', () => {
    expect(joinCodeText('k7mpx2ra')).toBe('K7MPX2RA');
  });
});
