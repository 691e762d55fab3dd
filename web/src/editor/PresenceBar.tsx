// Who else is in the open note: up to four faces, the roster on hover, and pings.
import { useEffect, useRef, useState } from 'react';
import { AnimatePresence, motion, useReducedMotion } from 'motion/react';
import { useAppStore } from '../store';
import { showNotice } from '../sync';
import { appOnline, avatarBar, avatarTone, buildPeers, peerActivityText, PingGate, pingToast, rosterTitle, type Peer } from './peers';
import { playMentionSound } from './remoteCarets';
import type { AwarenessLike } from '../sync';
import { ageText } from '../ui';

const ROSTER_CLOSE_MS = 140;
const CLOCK_MS = 15_000;

// Faces pop in and out and slide when the row changes; still under reduced motion.
const FACE_MOTION = { initial: { opacity: 0, scale: 0.6 }, animate: { opacity: 1, scale: 1 }, exit: { opacity: 0, scale: 0.6 } };
const FACE_SPRING = { type: 'spring', stiffness: 420, damping: 30 } as const;

function Face(props: { peer: Peer; online: boolean }) {
  const tone = avatarTone(props.peer, props.online);
  const initial = Array.from(props.peer.name)[0]?.toLocaleUpperCase() ?? '?';
  return (
    <span className={`presence-avatar${tone.dimmed ? ' offline' : ''}`} style={{ background: tone.color }} title={props.peer.name}>
      {props.peer.image && !props.peer.image.startsWith('character:') ? <img src={props.peer.image} alt="" /> : initial}
    </span>
  );
}

export function PresenceBar(props: { awareness: AwarenessLike | null }) {
  const aw = props.awareness;
  const me = useAppStore((s) => (typeof s.session?.user?.id === 'string' ? (s.session.user.id as string) : ''));
  const myName = useAppStore((s) => (s.session?.user?.name as string | undefined) || (s.session?.user?.email as string | undefined) || 'Someone');
  const online = useAppStore((s) => appOnline(s.syncEnabled, s.syncStatus));
  const [peers, setPeers] = useState<Peer[]>([]);
  const [open, setOpen] = useState(false);
  const [pinged, setPinged] = useState<Set<string>>(new Set());
  const [now, setNow] = useState(Date.now());
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const still = useReducedMotion();

  useEffect(() => {
    if (!aw) return setPeers([]);
    const gate = new PingGate();
    const onChange = () => {
      const states = aw.getStates();
      setPeers(buildPeers(states));
      const t = Date.now();
      for (const [id, st] of states) {
        if (id === aw.clientID) continue;
        const ping = gate.accept(id, st, me, t);
        if (!ping) continue;
        if (useAppStore.getState().mentionSound) playMentionSound();
        showNotice(pingToast(ping.name), 'info');
      }
    };
    onChange();
    aw.on('change', onChange);
    return () => aw.off('change', onChange);
  }, [aw, me]);
  useEffect(() => {
    if (!open) return;
    const t = setInterval(() => setNow(Date.now()), CLOCK_MS);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    const down = (e: PointerEvent) => !ref.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener('keydown', key);
    document.addEventListener('pointerdown', down, true);
    return () => {
      clearInterval(t);
      window.removeEventListener('keydown', key);
      document.removeEventListener('pointerdown', down, true);
    };
  }, [open]);
  if (!peers.length) return null;
  const bar = avatarBar(peers);
  const show = () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    setNow(Date.now());
    setOpen(true);
  };
  const hide = () => {
    closeTimer.current = setTimeout(() => setOpen(false), ROSTER_CLOSE_MS);
  };
  return (
    <div className="presence-bar" ref={ref} aria-label={bar.label} tabIndex={0} onMouseEnter={show} onMouseLeave={hide} onFocus={show}>
      <AnimatePresence initial={false}>
        {bar.shown.map((p) => (
          <motion.span key={p.id} className="presence-slot" layout={!still} {...(still ? {} : FACE_MOTION)} transition={still ? { duration: 0 } : FACE_SPRING}>
            <Face peer={p} online={online} />
          </motion.span>
        ))}
        {bar.overflow > 0 && (
          <motion.span key="more" className="presence-more" layout={!still} {...(still ? {} : FACE_MOTION)} transition={still ? { duration: 0 } : FACE_SPRING}>
            +{bar.overflow}
          </motion.span>
        )}
      </AnimatePresence>
      {open && (
        <div className="peer-roster" role="dialog" aria-label={rosterTitle(peers.length)}>
          <strong>{rosterTitle(peers.length)}</strong>
          <ul>
            {peers.map((p) => (
              <li key={p.id}>
                <Face peer={p} online={online} />
                <span>{p.name}{p.id === me ? ' (you)' : ''}</span>
                <small>{peerActivityText(p)}{p.lastActive ? ` · ${ageText(p.lastActive, now)}` : ''}</small>
                {p.id !== me && (
                  <button type="button" className="btn" onClick={() => {
                    aw?.setLocalStateField('ping', { to: p.id, name: myName, at: Date.now() });
                    setPinged((s) => new Set(s).add(p.id));
                  }}>{pinged.has(p.id) ? '✓' : 'Ping'}</button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
