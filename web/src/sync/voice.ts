// Push-to-talk: microphone capture in 40 ms batches, 16 kHz PCM16 frames out
// over the vault channel; frames in are reordered per stream, scheduled
// gap-free through a compressor, and shown as a speaker list.
import type { VoiceHeader } from '../server';
import { safeColor, safeName } from '../server';
import { presenceColor } from './presence';
import { realTimers, type Timers } from './timers';

export const WORKLET_URL = '/assets/recorder-worklet-CLDyUNHg.js';
export const PROCESSOR_NAME = 'pelmar-recorder';
export const TX_RATE = 16_000;
export const BATCH_MS = 40;
const STOP_WAIT_MS = 250;
const LEAD_S = 0.08;
const MAX_AHEAD_S = 1;
const GAP_TOLERANCE = 3;
const HOLD_AFTER_MS = 50;
export const MAX_HELD_PIECES = 64;
export const MAX_STREAMS = 8;
export const STREAM_IDLE_MS = 10_000;
export const MIN_SR = 8_000;
export const MAX_SR = 48_000;

// ---- samples

export const batchSize = (hwRate: number) => Math.round((hwRate * BATCH_MS) / 1000);

/** Linear-interpolation downsampling to 16 kHz; a rate at or below passes unchanged. */
export function resampleTo16k(input: Float32Array, rate: number): Float32Array {
  if (rate <= TX_RATE) return input;
  const ratio = rate / TX_RATE;
  const n = Math.floor(input.length / ratio);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const pos = i * ratio;
    const j = Math.floor(pos);
    const f = pos - j;
    const a = input[j];
    const b = j + 1 < input.length ? input[j + 1] : a;
    out[i] = a + (b - a) * f;
  }
  return out;
}

export function floatToPcm16(f: Float32Array): Uint8Array {
  const out = new Uint8Array(f.length * 2);
  const v = new DataView(out.buffer);
  for (let i = 0; i < f.length; i++) {
    const s = Math.max(-1, Math.min(1, f[i]));
    v.setInt16(i * 2, s < 0 ? s * 32768 : s * 32767, true);
  }
  return out;
}

export function pcm16ToFloat(b: Uint8Array): Float32Array {
  const n = b.length >> 1;
  const out = new Float32Array(n);
  const v = new DataView(b.buffer, b.byteOffset, n * 2);
  for (let i = 0; i < n; i++) {
    const s = v.getInt16(i * 2, true);
    out[i] = s < 0 ? s / 32768 : s / 32767;
  }
  return out;
}

export const newStreamId = (now = Date.now(), random = Math.random) =>
  `${now.toString(36)}-${Array.from({ length: 6 }, () => Math.floor(random() * 36).toString(36)).join('')}`;

// ---- reorder buffer

export class ReorderBuffer<T> {
  next = 0;
  private held = new Map<number, T>();

  /** Pieces ready to play, in order. */
  push(n: number, piece: T): T[] {
    if (n < this.next || this.held.has(n)) return [];
    this.held.set(n, piece);
    if (this.held.size > MAX_HELD_PIECES) {
      // Drop the furthest one: it is the least likely to be needed soon.
      this.held.delete(Math.max(...this.held.keys()));
    }
    const out = this.releaseRun();
    if (this.held.size > GAP_TOLERANCE) {
      // Skip the gap in one jump to the smallest held number.
      this.next = Math.min(...this.held.keys());
      out.push(...this.releaseRun());
    }
    return out;
  }
  private releaseRun(): T[] {
    const out: T[] = [];
    while (this.held.has(this.next)) {
      out.push(this.held.get(this.next)!);
      this.held.delete(this.next);
      this.next++;
    }
    return out;
  }
  /** Every held piece in order (the final frame). */
  drain(): T[] {
    const keys = [...this.held.keys()].sort((a, b) => a - b);
    const out = keys.map((k) => this.held.get(k)!);
    this.held.clear();
    if (keys.length) this.next = keys[keys.length - 1] + 1;
    return out;
  }
  get size() {
    return this.held.size;
  }
}

// ---- roster

export interface Speaker {
  userId: string;
  name: string;
  color: string;
}

export class SpeakerRoster {
  private speaking: string[] = [];
  private known = new Map<string, { name?: string; color?: string }>();
  constructor(private readonly onChange?: (list: Speaker[]) => void) {}

  learn(userId: string, name: unknown, color: unknown) {
    const k = this.known.get(userId) ?? {};
    const n = typeof name === 'string' ? safeName(name) : '';
    const c = safeColor(color);
    if (n) k.name = n;
    if (c) k.color = c;
    this.known.set(userId, k);
  }
  start(userId: string) {
    if (this.speaking.includes(userId)) return;
    this.speaking.push(userId);
    this.emit();
  }
  end(userId: string) {
    const i = this.speaking.indexOf(userId);
    if (i < 0) return;
    this.speaking.splice(i, 1);
    this.emit();
  }
  clear() {
    if (!this.speaking.length) return;
    this.speaking = [];
    this.emit();
  }
  list(): Speaker[] {
    return this.speaking.map((userId) => {
      const k = this.known.get(userId) ?? {};
      return { userId, name: k.name || 'Someone', color: k.color ?? presenceColor(userId) };
    });
  }
  private emit() {
    this.onChange?.(this.list());
  }
}

// ---- playback

/** The slice of Web Audio the player uses. */
export interface PlaybackContext {
  readonly currentTime: number;
  readonly destination: unknown;
  createDynamicsCompressor(): {
    threshold: { value: number };
    knee: { value: number };
    ratio: { value: number };
    attack: { value: number };
    release: { value: number };
    connect(d: unknown): void;
  };
  createBuffer(channels: number, length: number, rate: number): { duration: number; getChannelData(c: number): Float32Array };
  createBufferSource(): {
    buffer: unknown;
    connect(d: unknown): void;
    start(at: number): void;
    stop(): void;
    onended: (() => void) | null;
  };
}

interface Stream {
  id: string;
  userId: string;
  buf: ReorderBuffer<Uint8Array>;
  cursor: number;
  sampleRate: number;
  sources: Set<ReturnType<PlaybackContext['createBufferSource']>>;
  idle: unknown;
  ending: unknown;
}

export class VoicePlayer {
  private ctx: PlaybackContext | null = null;
  private out: ReturnType<PlaybackContext['createDynamicsCompressor']> | null = null;
  private streams = new Map<string, Stream>();
  private dropped = new Set<string>();
  readonly roster: SpeakerRoster;
  private readonly t: Timers;

  constructor(
    private readonly makeContext: () => PlaybackContext,
    o: { onSpeakers?: (list: Speaker[]) => void; timers?: Timers } = {},
  ) {
    this.roster = new SpeakerRoster(o.onSpeakers);
    this.t = o.timers ?? realTimers;
  }

  private context() {
    if (!this.ctx) {
      const ctx = this.makeContext();
      const c = ctx.createDynamicsCompressor();
      c.threshold.value = -6;
      c.knee.value = 3;
      c.ratio.value = 12;
      c.attack.value = 0.003;
      c.release.value = 0.12;
      c.connect(ctx.destination);
      this.ctx = ctx;
      this.out = c;
    }
    return this.ctx;
  }

  /** Opens the output ahead of the first voice, so playback is allowed to start. */
  prepare() {
    try {
      const ctx = this.context() as PlaybackContext & { state?: string; resume?: () => Promise<void> };
      if (ctx.state === 'suspended') void ctx.resume?.().catch(() => {});
    } catch {
      /* no audio output: voices stay silent */
    }
  }

  receive(header: VoiceHeader, audio: Uint8Array) {
    const u = header.u;
    if (!u || this.dropped.has(header.s)) return;
    this.roster.learn(u, header.m, header.c);
    let s = this.streams.get(header.s);
    if (header.sr !== undefined && (!(header.sr >= MIN_SR && header.sr <= MAX_SR))) {
      // A rate outside what speech uses: the whole stream is refused.
      this.dropped.add(header.s);
      if (s) this.forget(s);
      return;
    }
    if (!s) {
      if (header.f === 1) return;
      if (this.streams.size >= MAX_STREAMS) return;
      const ctx = this.context();
      s = {
        id: header.s,
        userId: u,
        buf: new ReorderBuffer(),
        cursor: ctx.currentTime + LEAD_S,
        sampleRate: header.sr ?? TX_RATE,
        sources: new Set(),
        idle: null,
        ending: null,
      };
      this.streams.set(header.s, s);
      this.roster.start(u);
    }
    if (s.ending != null) return;
    if (s.idle != null) this.t.clearTimeout(s.idle);
    const st = s;
    s.idle = this.t.setTimeout(() => this.forget(st), STREAM_IDLE_MS);
    if (header.f === 1) {
      for (const p of s.buf.drain()) this.play(s, p);
      this.t.clearTimeout(s.idle);
      s.idle = null;
      const rest = Math.max(0, s.cursor - this.context().currentTime) * 1000 + HOLD_AFTER_MS;
      s.ending = this.t.setTimeout(() => this.forget(st, false), rest);
      return;
    }
    for (const p of s.buf.push(header.n, audio)) this.play(s, p);
  }

  private play(s: Stream, pcm: Uint8Array) {
    const samples = pcm16ToFloat(pcm);
    if (!samples.length) return;
    const ctx = this.context();
    const b = ctx.createBuffer(1, samples.length, s.sampleRate);
    b.getChannelData(0).set(samples);
    const now = ctx.currentTime;
    if (s.cursor < now || s.cursor > now + MAX_AHEAD_S) s.cursor = now + LEAD_S;
    const src = ctx.createBufferSource();
    src.buffer = b;
    src.connect(this.out);
    src.onended = () => s.sources.delete(src);
    src.start(s.cursor);
    s.sources.add(src);
    s.cursor += b.duration;
  }

  private forget(s: Stream, stopSources = true) {
    if (this.streams.get(s.id) !== s) return;
    this.streams.delete(s.id);
    for (const h of [s.idle, s.ending]) if (h != null) this.t.clearTimeout(h);
    if (stopSources)
      for (const src of s.sources)
        try {
          src.stop();
        } catch {
          /* already ended */
        }
    if (![...this.streams.values()].some((o) => o.userId === s.userId)) this.roster.end(s.userId);
  }

  stopAll() {
    for (const s of [...this.streams.values()]) this.forget(s);
    this.dropped.clear();
    this.roster.clear();
  }

  get activeStreams() {
    return this.streams.size;
  }
}

// ---- capture

export class VoiceError extends Error {
  constructor(
    message: string,
    readonly denied = false,
  ) {
    super(message);
  }
}

/** The store's text for a failed start of a broadcast. */
export const voiceErrorText = (e: unknown) =>
  e instanceof VoiceError && e.denied ? 'Microphone access is blocked. Enable it in your system settings.' : "Couldn't open the microphone.";

export interface CaptureDeps {
  makeContext?: () => AudioContext;
  getUserMedia?: (c: MediaStreamConstraints) => Promise<MediaStream>;
  workletUrl?: string;
}

let captureCtx: Promise<AudioContext> | null = null;

function sharedCaptureContext(d: CaptureDeps): Promise<AudioContext> {
  if (!captureCtx) {
    const p = (async () => {
      const ctx = d.makeContext ? d.makeContext() : new AudioContext();
      await ctx.audioWorklet.addModule(d.workletUrl ?? WORKLET_URL);
      return ctx;
    })();
    captureCtx = p;
    // A failed load is forgotten, so the next press tries again.
    p.catch(() => {
      if (captureCtx === p) captureCtx = null;
    });
  }
  return captureCtx;
}

/** Creates the capture context and loads the worklet ahead of the first press. */
export async function prewarmVoice(d: CaptureDeps = {}): Promise<void> {
  try {
    await sharedCaptureContext(d);
  } catch {
    /* the press tries again */
  }
}

/** Turns capture batches into numbered 16 kHz PCM16 frames. */
export class FrameEncoder {
  private n = 0;
  constructor(
    readonly streamId: string,
    private readonly hwRate: number,
    private readonly send: (h: VoiceHeader, pcm: Uint8Array) => boolean,
  ) {}
  batch(samples: Float32Array) {
    const pcm = floatToPcm16(resampleTo16k(samples, this.hwRate));
    if (!pcm.length) return;
    const h: VoiceHeader = this.n === 0 ? { s: this.streamId, n: 0, fmt: 'pcm16', sr: TX_RATE } : { s: this.streamId, n: this.n };
    this.n++;
    this.send(h, pcm);
  }
  finalHeader(): VoiceHeader {
    return { s: this.streamId, n: this.n, f: 1 };
  }
}

export interface BroadcastHandle {
  readonly streamId: string;
  /** Stops capture; answers the final frame's header for the channel to send. */
  stop(): Promise<VoiceHeader>;
}

export async function startBroadcast(send: (h: VoiceHeader, pcm: Uint8Array) => boolean, d: CaptureDeps = {}): Promise<BroadcastHandle> {
  const ctx = await sharedCaptureContext(d);
  if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
  let mic: MediaStream;
  try {
    mic = await (d.getUserMedia ?? ((c) => navigator.mediaDevices.getUserMedia(c)))({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
    });
  } catch (e) {
    const name = e && typeof e === 'object' ? (e as { name?: string }).name : '';
    if (name === 'NotAllowedError' || name === 'SecurityError') throw new VoiceError('Microphone access was refused.', true);
    throw new VoiceError('No microphone is available.');
  }
  const enc = new FrameEncoder(newStreamId(), ctx.sampleRate, send);
  const source = ctx.createMediaStreamSource(mic);
  const node = new AudioWorkletNode(ctx, PROCESSOR_NAME, { processorOptions: { batch: batchSize(ctx.sampleRate) } });
  const mute = ctx.createGain();
  mute.gain.value = 0;
  source.connect(node);
  node.connect(mute);
  mute.connect(ctx.destination);
  let live = true;
  let stoppedSignal: (() => void) | null = null;
  node.port.onmessage = (e: MessageEvent) => {
    if (e.data === 'stopped') return stoppedSignal?.();
    if (live && e.data instanceof Float32Array) enc.batch(e.data);
  };
  return {
    streamId: enc.streamId,
    async stop() {
      await new Promise<void>((ok) => {
        const timer = setTimeout(ok, STOP_WAIT_MS);
        stoppedSignal = () => {
          clearTimeout(timer);
          ok();
        };
        try {
          node.port.postMessage('stop');
        } catch {
          ok();
        }
      });
      live = false;
      for (const n of [source, node, mute])
        try {
          n.disconnect();
        } catch {
          /* already apart */
        }
      for (const t of mic.getTracks()) t.stop();
      return enc.finalHeader();
    },
  };
}
