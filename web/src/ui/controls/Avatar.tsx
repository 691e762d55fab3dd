// A user's face. The drawing comes from a lazily loaded chunk; until then a
// placeholder shows the first letter of the name.
import { lazy, Suspense, useSyncExternalStore } from 'react';
import { avatarCacheVersion, avatarInitial, presenceColor, resolveAvatar, subscribeAvatarCache, userImage } from '../../ipc';
import './controls.css';

const loadArt = () => import('./AvatarArt');
const AvatarArt = lazy(loadArt);

export interface AvatarProps {
  userId?: string | null;
  name?: string | null;
  image?: string | null;
  size?: number;
  className?: string;
  title?: string;
}

export function FacePlaceholder({ name, size = 24, className }: { name?: string | null; size?: number; className?: string }) {
  return (
    <span
      className={`face face-loading${className ? ' ' + className : ''}`}
      style={{ width: size, height: size, fontSize: Math.round(size * 0.45) }}
      aria-hidden="true"
    >
      {avatarInitial(name)}
    </span>
  );
}

export function Avatar({ userId, name, image, size = 24, className, title }: AvatarProps) {
  useSyncExternalStore(subscribeAvatarCache, avatarCacheVersion);
  // An image handed in wins; otherwise the one last recorded for the user.
  const known = image !== undefined ? image : userId ? userImage(userId) : undefined;
  const who = resolveAvatar({ userId, name, image: known ?? null });
  // A person keeps their colour whichever character they draw with.
  const color = presenceColor(userId?.trim() || who.seed);
  return (
    <span className="face-wrap" title={title ?? name ?? undefined} role="img" aria-label={name || 'User'}>
      <Suspense fallback={<FacePlaceholder name={name} size={size} className={className} />}>
        <AvatarArt seed={who.seed} photo={who.photo} name={name ?? ''} size={size} color={color} className={className} />
      </Suspense>
    </span>
  );
}
