// The account's deep links: a server to connect to (always confirmed first),
// an invitation, and the links back from e-mail confirmation or reset.
import { useAppStore } from '../store/appStore';
import type { DeepLink } from '../shell/shortcuts';
import { sameServer } from '../store/accountDecisions';

export function actOnAccountLink(link: DeepLink, urls: string[]): boolean {
  const st = useAppStore.getState();
  if (link.kind === 'connect') {
    if (!sameServer(link.server, st.serverUrl ?? '')) st.promptServerLink(link.server);
    else if (st.authStatus === 'signed-out') st.setAuthPrompt('sign-in');
    return true;
  }
  if (link.kind === 'invite') {
    const raw = urls.find((u) => u.includes(`invite/${link.id}`)) ?? `roverazer://invite/${encodeURIComponent(link.id)}`;
    void st.openInviteLink(raw);
    return true;
  }
  if (link.kind === 'account') {
    void st.handleAccountLink(link.which);
    return true;
  }
  return false;
}
