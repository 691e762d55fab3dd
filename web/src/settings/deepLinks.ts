// The account's deep links: a server to connect to (always confirmed first),
// an invitation, and the links back from e-mail confirmation or reset.
import { useAppStore, sameServer, rememberNoteLink } from '../store';
import type { DeepLink } from '../ui';
import { showNotice } from '../sync';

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
  if (link.kind === 'note' && st.authStatus !== 'signed-in') {
    // Kept for after sign-in, when the note opens.
    rememberNoteLink(urls.find((u) => u.includes(link.docId)) ?? `roverazer://note/${link.orgId}/${link.docId}`);
    if (st.authStatus === 'signed-out') {
      st.setAuthPrompt('note-link');
      showNotice('Sign in to open this shared note — it will open right after you sign in', 'info');
    }
    return true;
  }
  return false;
}
