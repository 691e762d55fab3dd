// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { ManualTimers } from './testing/standIn';
import { FrameEncoder, ReorderBuffer, VoiceError, VoicePlayer, batchSize, floatToPcm16, pcm16ToFloat, startBroadcast, voiceErrorText, type PlaybackContext, type Speaker } from './voice';
import type { VoiceHeader } from '../server/syncCodec';

class FakeAudio implements PlaybackContext {
  currentTime = 10;
  destination = {};
  started: { at: number; samples: number }[] = [];
  stopped = 0;
  createDynamicsCompressor() {
    const p = () => ({ value: 0 });
    return { threshold: p(), knee: p(), ratio: p(), attack: p(), release: p(), connect: () => {} };
  }
  createBuffer(_c: number, length: number, rate: number) {
    const data = new Float32Array(length);
    return { duration: length / rate, getChannelData: () => data };
  }
  createBufferSource() {
    const self = this;
    return {
      buffer: null as unknown,
      connect() {},
      start(at: number) {
        self.started.push({ at, samples: (this.buffer as { duration: number }).duration * 16000 });
      },
      stop() {
        self.stopped++;
      },
      onended: null,
    };
  }
}

const piece = (n: number) => floatToPcm16(new Float32Array(640).fill(n / 100));

describe('capture frames', () => {
  it('a 48 kHz capture yields 640 samples (1,280 bytes) per 40 ms frame; only the first carries fmt and sr', () => {
    const sent: [VoiceHeader, Uint8Array][] = [];
    const enc = new FrameEncoder('s1', 48_000, (h, p) => (sent.push([h, p]), true));
    expect(batchSize(48_000)).toBe(1920);
    enc.batch(new Float32Array(1920).fill(0.5));
    enc.batch(new Float32Array(1920).fill(-1));
    expect(sent.map(([h, p]) => [h, p.length])).toEqual([
      [{ s: 's1', n: 0, fmt: 'pcm16', sr: 16000 }, 1280],
      [{ s: 's1', n: 1 }, 1280],
    ]);
    expect(enc.finalHeader()).toEqual({ s: 's1', n: 2, f: 1 });
  });

  it.each([
    [1, 32767],
    [-1, -32768],
    [2, 32767],
    [0, 0],
  ])('PCM16 of %d is %d and back', (f, i) => {
    const b = floatToPcm16(new Float32Array([f]));
    expect(new DataView(b.buffer).getInt16(0, true)).toBe(i);
    expect(pcm16ToFloat(b)[0]).toBe(Math.max(-1, Math.min(1, f)));
  });
});

describe('reorder buffer', () => {
  it.each([
    ['in order', [0, 1, 2], [[0], [1], [2]]],
    ['pieces 0, 2, 3, 4, 5 skip 1 once four wait', [0, 2, 3, 4, 5], [[0], [], [], [], [2, 3, 4, 5]]],
    ['a late piece is dropped', [0, 1, 0], [[0], [1], []]],
    ['a huge n waits without spinning', [0, 2 ** 31, 1], [[0], [], [1]]],
  ])('%s', (_n, seq, want) => {
    const b = new ReorderBuffer<number>();
    expect(seq.map((n) => b.push(n, n))).toEqual(want);
  });

  it('jumps straight to the smallest held number and holds at most 64', () => {
    const b = new ReorderBuffer<number>();
    expect(b.push(1000, 1000)).toEqual([]);
    for (const n of [1001, 1002]) b.push(n, n);
    expect(b.push(1003, 1003)).toEqual([1000, 1001, 1002, 1003]);
    const c = new ReorderBuffer<number>();
    c.push(0, 0);
    for (let i = 0; i < 200; i += 2) c.push(5000 + i * 10, i);
    expect(c.size).toBeLessThanOrEqual(64);
  });
});

describe('VoicePlayer', () => {
  function setup() {
    const audio = new FakeAudio();
    const t = new ManualTimers();
    const rosters: Speaker[][] = [];
    const player = new VoicePlayer(() => audio, { onSpeakers: (l) => rosters.push(l), timers: t });
    return { audio, t, rosters, player };
  }

  it('schedules gap-free after the 80 ms lead, and the speaker leaves after the final frame', () => {
    const { audio, t, rosters, player } = setup();
    player.receive({ s: 'a', n: 0, sr: 16000, u: 'u1', m: 'Ann', c: '#123456' }, piece(1));
    player.receive({ s: 'a', n: 1, u: 'u1' }, piece(2));
    expect(audio.started.map((s) => s.at)).toEqual([10.08, 10.12]);
    player.receive({ s: 'a', n: 2, f: 1, u: 'u1' }, new Uint8Array());
    t.advance(209);
    expect(rosters.at(-1)).toEqual([{ userId: 'u1', name: 'Ann', color: '#123456' }]);
    t.advance(2);
    expect(rosters.at(-1)).toEqual([]);
  });

  it('keeps a user listed while a second stream of theirs plays', () => {
    const { t, rosters, player } = setup();
    player.receive({ s: 'a', n: 0, u: 'u1' }, piece(1));
    player.receive({ s: 'b', n: 0, u: 'u1' }, piece(1));
    player.receive({ s: 'a', n: 1, f: 1, u: 'u1' }, new Uint8Array());
    t.advance(1000);
    expect(rosters.at(-1)?.map((s) => s.userId)).toEqual(['u1']);
    player.receive({ s: 'b', n: 1, f: 1, u: 'u1' }, new Uint8Array());
    t.advance(1000);
    expect(rosters.at(-1)).toEqual([]);
  });

  it.each([
    ['a rate below 8 kHz', 4000],
    ['a rate above 48 kHz', 96000],
    ['a rate that is not a number', Number.NaN],
  ])('drops a stream with %s', (_n, sr) => {
    const { audio, player } = setup();
    player.receive({ s: 'a', n: 0, sr, u: 'u1' }, piece(1));
    player.receive({ s: 'a', n: 1, u: 'u1' }, piece(1));
    expect([audio.started.length, player.activeStreams]).toEqual([0, 0]);
  });

  it('ends a silent stream after 10 s and plays at most 8 streams at once', () => {
    const { t, rosters, player } = setup();
    for (let i = 0; i < 9; i++) player.receive({ s: `s${i}`, n: 0, u: `u${i}` }, piece(1));
    expect(player.activeStreams).toBe(8);
    expect(rosters.at(-1)).toHaveLength(8);
    t.advance(10_000);
    expect([player.activeStreams, rosters.at(-1)]).toEqual([0, []]);
  });

  it('shows unsafe names and colours safely', () => {
    const { rosters, player } = setup();
    player.receive({ s: 'a', n: 0, u: 'u1', m: 'Eve\u0007' + 'x'.repeat(100), c: 'red;background:url(//x)' }, piece(1));
    const [sp] = rosters.at(-1)!;
    expect(sp.name).toBe('Eve' + 'x'.repeat(61));
    expect(sp.color).toMatch(/^#[0-9a-f]{6}$/);
  });
});

describe('starting a broadcast', () => {
  const ctx = () => ({ state: 'running', sampleRate: 48_000, audioWorklet: { addModule: async () => {} } }) as unknown as AudioContext;
  it.each([
    ['NotAllowedError', 'Microphone access was refused.', 'Microphone access is blocked. Enable it in your system settings.'],
    ['NotFoundError', 'No microphone is available.', "Couldn't open the microphone."],
  ])('a %s from the microphone fails with %j', async (name, message, storeText) => {
    const err = await startBroadcast(() => true, { makeContext: ctx, getUserMedia: async () => Promise.reject(Object.assign(new Error('x'), { name })) }).catch((e) => e);
    expect(err).toBeInstanceOf(VoiceError);
    expect([err.message, voiceErrorText(err)]).toEqual([message, storeText]);
  });
});
