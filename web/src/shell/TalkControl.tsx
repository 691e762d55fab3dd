// Push to talk: held by the pointer or Space/Enter, let go anywhere to stop.
import { useEffect, useRef } from 'react';
import { safeColor, safeName } from '../editor';
import { useAppStore } from '../store';
import { prewarmVoice, pagePlayer } from '../sync';

export interface TalkSpeaker {
  id: string;
  name: string;
  color?: string;
}
export interface VoiceControls {
  broadcasting: boolean;
  speakers: TalkSpeaker[];
  error: string | null;
  prepare(): void;
  start(): void;
  stop(): void;
  clearError(): void;
}
const ERROR_MS = 4_000;

// drawn, not a glyph: the fonts we ship have no microphone
const MicIcon = () => (
  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round">
    <path d="M6 3a2 2 0 0 1 4 0v4.5a2 2 0 0 1-4 0zM3.5 7.5a4.5 4.5 0 0 0 9 0M8 12v2.5" />
  </svg>
);

export function talkStatus(speakers: TalkSpeaker[]): string | null {
  if (!speakers.length) return null;
  const first = safeName(speakers[0].name);
  return speakers.length === 1 ? `${first} is talking` : `${first} +${speakers.length - 1} talking`;
}

export function TalkControl(props: { voice: VoiceControls }) {
  const v = props.voice;
  const held = useRef(false);
  const latest = useRef(v);
  latest.current = v;
  const start = () => {
    if (held.current) return;
    held.current = true;
    latest.current.start();
  };
  const stop = () => {
    if (!held.current) return;
    held.current = false;
    latest.current.stop();
  };
  useEffect(() => {
    latest.current.prepare();
    const hidden = () => document.visibilityState === 'hidden' && stop();
    window.addEventListener('pointerup', stop);
    window.addEventListener('pointercancel', stop);
    window.addEventListener('blur', stop);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      window.removeEventListener('pointerup', stop);
      window.removeEventListener('pointercancel', stop);
      window.removeEventListener('blur', stop);
      document.removeEventListener('visibilitychange', hidden);
      stop();
    };
  }, []);
  useEffect(() => {
    if (!v.error) return;
    const t = setTimeout(() => latest.current.clearError(), ERROR_MS);
    return () => clearTimeout(t);
  }, [v.error]);
  const receiving = !v.broadcasting && v.speakers.length > 0;
  const status = talkStatus(v.speakers);
  return (
    <div className="talk-control">
      <button type="button" className={`talk-btn${receiving ? ' receiving' : ''}${v.broadcasting ? ' live' : ''}`} aria-pressed={v.broadcasting}
        aria-label={receiving ? `${safeName(v.speakers[0].name)} is talking. Press and hold to talk` : 'Push to talk'} title="Press and hold to talk"
        onPointerDown={(e) => e.button === 0 && start()}
        onKeyDown={(e) => {
          if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) {
            e.preventDefault();
            start();
          }
        }}
        onKeyUp={(e) => (e.key === ' ' || e.key === 'Enter') && stop()}><MicIcon /></button>
      {status && (
        <span className="talk-status"><span className="talk-dot" style={{ background: safeColor(v.speakers[0].color, v.speakers[0].id) }} />{status}</span>
      )}
      {v.error && <span className="talk-status talk-error" role="alert">{v.error}</span>}
    </div>
  );
}

const prepareVoice = () => {
  void prewarmVoice();
  pagePlayer().prepare();
};

/** The header's talk button, shown while the open vault syncs. */
export function HeaderTalkControl() {
  const synced = useAppStore((s) => s.syncEnabled);
  const broadcasting = useAppStore((s) => s.broadcasting);
  const speakers = useAppStore((s) => s.voiceSpeakers);
  const error = useAppStore((s) => s.voiceError);
  if (!synced) return null;
  const st = useAppStore.getState;
  return (
    <TalkControl voice={{
      broadcasting, error, speakers: speakers.map((sp) => ({ id: sp.userId, name: sp.name, color: sp.color })),
      prepare: prepareVoice, start: () => void st().startBroadcast(), stop: () => void st().stopBroadcast(), clearError: () => st().clearVoiceError(),
    }} />
  );
}
