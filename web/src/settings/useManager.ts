// Whether the signed-in user manages the open vault (its owner or an admin).
import { useAppStore } from '../store/appStore';
import { activeRole } from '../store/collabActions';

export function useManager() {
  return useAppStore((s) => {
    const role = activeRole(s);
    return role === 'owner' || role === 'admin';
  });
}
