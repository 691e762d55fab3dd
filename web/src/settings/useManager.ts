// Whether the signed-in user manages the open vault (its owner or an admin).
import { useAppStore, activeRole } from '../store';

export function useManager() {
  return useAppStore((s) => {
    const role = activeRole(s);
    return role === 'owner' || role === 'admin';
  });
}
