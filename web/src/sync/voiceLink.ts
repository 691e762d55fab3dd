// Push-to-talk over the vault channel: received frames go to the page's one
// player, a broadcast's frames go out on the channel and end with the final
// frame once capture has stopped.
import type { VoiceHeader } from '../server';
import { startBroadcast as startCapture, VoicePlayer, type BroadcastHandle, type PlaybackContext, type Speaker } from './voice';

export type VoiceListener = (speakers: Speaker[]) => void;
const listeners = new Set<VoiceListener>();
let player: VoicePlayer | null = null;

/** The page's playback (one audio context for the page's life). */
export function pagePlayer(makeContext: () => PlaybackContext = () => new AudioContext() as unknown as PlaybackContext): VoicePlayer {
  if (!player) player = new VoicePlayer(makeContext, { onSpeakers: (list) => { for (const l of [...listeners]) l(list); } });
  return player;
}
/** Hears the speaker list whenever it changes; answers the unsubscribe. */
export function setVoiceListener(l: VoiceListener): () => void {
  listeners.add(l);
  return () => void listeners.delete(l);
}

export interface VoiceStop {
  stop(): Promise<void>;
}
type Send = (h: VoiceHeader, pcm: Uint8Array) => boolean;

export class VoiceLink {
  private stopped = false;
  constructor(
    private readonly send: Send,
    private readonly o: { player?: () => VoicePlayer; capture?: (send: Send) => Promise<BroadcastHandle> } = {},
  ) {}

  receive(v: { header: VoiceHeader; audio: Uint8Array }) {
    if (!this.stopped) (this.o.player ?? pagePlayer)().receive(v.header, v.audio);
  }

  async startBroadcast(): Promise<VoiceStop> {
    if (this.stopped) throw new Error('voice is not available for this vault');
    const handle = await (this.o.capture ?? startCapture)(this.send);
    return {
      stop: async () => {
        const final = await handle.stop();
        // the last frame tells the others the burst is over, however short it was
        this.send(final, new Uint8Array(0));
      },
    };
  }

  /** The channel stopped: every sound and the roster go. */
  stop() {
    this.stopped = true;
    if (this.o.player) this.o.player().stopAll();
    else player?.stopAll();
  }
}
