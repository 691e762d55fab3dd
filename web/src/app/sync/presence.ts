// This device's presence in the vault as the app knows it: who the user is,
// the open note and the chosen status.
import { subscribeAvatarCache } from '../../ipc';
import type { PresenceFields } from '../../server';
import { useAppStore } from '../../store';
import { presenceIdentity, syncListeners, VaultPresence, type VaultRegistry } from '../../sync';

/** This device's presence in the vault: the open note and the chosen status, resent as they change. */
export function vaultPresenceFor(reg: VaultRegistry, send: (p: PresenceFields) => void) {
  const who = me();
  const presence = new VaultPresence({
    me: { id: who?.id ?? '', name: who?.name ?? 'Someone' },
    send,
    publish: (list) => syncListeners.vaultPresence(list),
    docIdOf: (p) => reg.getMapping(p)?.docId ?? null,
    warn: (t) => console.warn(t),
  });
  const st = useAppStore.getState();
  presence.setStatus(st.activityStatus);
  presence.setViewing(st.openNotePath);
  const off = useAppStore.subscribe((s, prev) => {
    if (s.activityStatus !== prev.activityStatus) presence.setStatus(s.activityStatus);
    if (s.openNotePath !== prev.openNotePath) presence.setViewing(s.openNotePath);
  });
  // The roster can settle this user's colour after the first announcement.
  const offColors = subscribeAvatarCache(() => presence.announce());
  const stop = presence.stop.bind(presence);
  presence.stop = () => {
    off();
    offColors();
    stop();
  };
  return presence;
}

export function me() {
  const u = useAppStore.getState().session?.user;
  const id = typeof u?.id === 'string' ? u.id : '';
  if (!id) return null;
  const name = (typeof u?.name === 'string' && u.name) || (typeof u?.email === 'string' && u.email) || 'Someone';
  return presenceIdentity({ id, name, status: useAppStore.getState().activityStatus, image: typeof u?.image === 'string' ? u.image : null });
}
