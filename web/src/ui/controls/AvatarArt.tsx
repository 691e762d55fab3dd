// The drawn faces: a picture when there is one, else a small character
// derived from the seed (the same seed always draws the same face).
import { useState } from 'react';
import { avatarInitial } from '../../ipc';

function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

const MOUTHS = ['M9 15.5q3 2.5 6 0', 'M9.5 15.5h5', 'M9 15q3 3 6 0z', 'M10 15.5q2 1.5 4 0'];

export default function AvatarArt({
  seed, photo, name, size, color, className,
}: { seed: string; photo: string | null; name: string; size: number; color: string; className?: string }) {
  const [broken, setBroken] = useState(false);
  const cls = `face${className ? ' ' + className : ''}`;
  const box = { width: size, height: size };
  if (photo && !broken) {
    return (
      <span className={cls} style={box}>
        <img src={photo} alt="" draggable={false} referrerPolicy="no-referrer" onError={() => setBroken(true)} />
      </span>
    );
  }
  const h = hash(seed);
  if (!seed.startsWith('pelmar-') && size < 20) {
    return (
      <span className={cls} style={{ ...box, background: color, fontSize: Math.round(size * 0.45) }}>
        {avatarInitial(name || seed)}
      </span>
    );
  }
  const eyeY = 10 + (h % 3) * 0.5;
  const eyeGap = 3 + ((h >>> 3) % 2);
  return (
    <span className={cls} style={{ ...box, background: color }}>
      <svg viewBox="0 0 24 24" width={size} height={size} aria-hidden="true">
        <circle cx="12" cy="13" r="8" fill="rgba(255,255,255,0.92)" />
        <circle cx={12 - eyeGap} cy={eyeY} r="1.2" fill="#1a1a1e" />
        <circle cx={12 + eyeGap} cy={eyeY} r="1.2" fill="#1a1a1e" />
        <path d={MOUTHS[(h >>> 5) % MOUTHS.length]} stroke="#1a1a1e" strokeWidth="1.2" fill="none" strokeLinecap="round" />
      </svg>
    </span>
  );
}
