// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { VoiceHeader } from '../server/syncCodec';
import { VoiceError, type BroadcastHandle } from './voice';
import { VoiceLink } from './voiceLink';
import { provideCoordinator, localCoordinator } from './coordinatorFacade';
import { SyncCoordinatorImpl } from './syncCoordinator';
import { quietCoordinatorDeps } from './testing/helpers';
import { useAppStore } from '../store/appStore';

const sent: [VoiceHeader, number][] = [];
const send = (h: VoiceHeader, pcm: Uint8Array) => (sent.push([h, pcm.length]), true);
/** A capture that sends two frames and, when stopped, answers the final header. */
const fakeCapture = (out: typeof send): Promise<BroadcastHandle> => {
  out({ s: 'st', n: 0, fmt: 'pcm16', sr: 16_000 }, new Uint8Array(1280));
  out({ s: 'st', n: 1 }, new Uint8Array(1280));
  return Promise.resolve({ streamId: 'st', stop: async () => ({ s: 'st', n: 2, f: 1 }) });
};

afterEach(() => {
  sent.length = 0;
  provideCoordinator(() => localCoordinator);
  useAppStore.setState({ broadcasting: false, voiceError: null });
});

describe('voice link', () => {
  it('sends the burst and then its final frame without audio; received frames reach the player until the channel stops', async () => {
    const player = { receive: vi.fn(), stopAll: vi.fn() };
    const link = new VoiceLink(send, { capture: fakeCapture, player: () => player as never });
    const b = await link.startBroadcast();
    await b.stop();
    expect(sent.map(([h, n]) => [h.n, h.f ?? 0, n])).toEqual([[0, 0, 1280], [1, 0, 1280], [2, 1, 0]]);
    const frame = { header: { s: 'x', n: 0, u: 'u1' }, audio: new Uint8Array(4) };
    link.receive(frame);
    link.stop();
    link.receive(frame);
    expect(player.receive).toHaveBeenCalledTimes(1);
    expect(player.stopAll).toHaveBeenCalledTimes(1);
    await expect(link.startBroadcast()).rejects.toThrow();
  });

  it('the coordinator stops the voice with the rest and refuses a broadcast while not enabled', async () => {
    const voice = { startBroadcast: vi.fn(async () => ({ stop: async () => {} })), stop: vi.fn() };
    const c = new SyncCoordinatorImpl({
      ...quietCoordinatorDeps,
      makeParts: () => ({
        registry: { primeLocal: async () => false, reconcile: async () => ({ changed: false }), pull: async () => null, allDocIds: () => [], pathForDocId: () => null, unmarkPushed: () => {}, reset: () => {}, vaultId: 'V' },
        voice,
      }),
    });
    await expect(c.startBroadcast()).rejects.toThrow('sync is not enabled');
    await c.enable({ activeOrganizationId: 'O' }, { path: '/v', epoch: 1, name: 'v' });
    await c.startBroadcast();
    expect(voice.startBroadcast).toHaveBeenCalledTimes(1);
    c.disable();
    expect(voice.stop).toHaveBeenCalledTimes(1);
  });
});

describe('store voice actions', () => {
  const withCapture = (start: () => Promise<{ stop(): Promise<void> }>) => provideCoordinator(() => ({ ...localCoordinator, startBroadcast: start }));

  it('starts one broadcast however often it is asked, and stopping sends the end', async () => {
    const stop = vi.fn(async () => {});
    const start = vi.fn(async () => ({ stop }));
    withCapture(start);
    const st = useAppStore.getState();
    await Promise.all([st.startBroadcast(), st.startBroadcast()]);
    await useAppStore.getState().startBroadcast();
    expect(start).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState().broadcasting).toBe(true);
    await useAppStore.getState().stopBroadcast();
    expect(stop).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState().broadcasting).toBe(false);
  });

  it('a release before the microphone opened stops the capture at once', async () => {
    const stop = vi.fn(async () => {});
    let open!: (h: { stop(): Promise<void> }) => void;
    withCapture(() => new Promise((r) => (open = r)));
    const started = useAppStore.getState().startBroadcast();
    await useAppStore.getState().stopBroadcast();
    open({ stop });
    await started;
    expect(stop).toHaveBeenCalledTimes(1);
    expect(useAppStore.getState().broadcasting).toBe(false);
  });

  it.each([
    [new VoiceError('Microphone access was refused.', true), 'Microphone access is blocked. Enable it in your system settings.'],
    [new VoiceError('No microphone is available.'), "Couldn't open the microphone."],
  ])('a failed start (%s) shows its text', async (err, text) => {
    withCapture(() => Promise.reject(err));
    await useAppStore.getState().startBroadcast();
    expect(useAppStore.getState()).toMatchObject({ broadcasting: false, voiceError: text });
    useAppStore.getState().clearVoiceError();
    expect(useAppStore.getState().voiceError).toBeNull();
  });
});
