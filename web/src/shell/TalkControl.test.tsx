import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountHost, unmountHost } from '../testing/harness';
import { TalkControl, talkStatus, type VoiceControls } from './TalkControl';

let root: Root;
let host: HTMLDivElement;
let voice: VoiceControls;
beforeEach(() => {
  voice = { broadcasting: false, speakers: [], error: null, prepare: vi.fn(), start: vi.fn(), stop: vi.fn(), clearError: vi.fn() };
  ({ host, root } = mountHost());
  act(() => root.render(<TalkControl voice={voice} />));
});
afterEach(() => unmountHost(root, host));

const btn = () => host.querySelector<HTMLButtonElement>('.talk-btn')!;
const key = (type: string, repeat = false) => act(() => void btn().dispatchEvent(new KeyboardEvent(type, { key: ' ', repeat, bubbles: true })));

describe('talk control', () => {
  it('starts one broadcast for a held Space and stops when the window loses focus', () => {
    key('keydown');
    key('keydown', true);
    key('keydown', true);
    expect(voice.start).toHaveBeenCalledTimes(1);
    act(() => void window.dispatchEvent(new Event('blur')));
    expect(voice.stop).toHaveBeenCalledTimes(1);
    key('keyup');
    expect(voice.stop).toHaveBeenCalledTimes(1);
  });

  it.each([
    [[], null],
    [[{ id: 'a', name: 'Ann' }], 'Ann is talking'],
    [[{ id: 'a', name: 'Ann' }, { id: 'b', name: 'Bo' }, { id: 'c', name: 'Cy' }], 'Ann +2 talking'],
  ])('status of %j', (speakers, text) => expect(talkStatus(speakers)).toBe(text));
});
