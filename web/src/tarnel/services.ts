// The agent workspace's services, made on first use and kept for the page:
// the workspace with its REST client, the project files and their sync.
import { useAppStore } from '../store';
import { apiClient } from '../server';
import * as ipc from '../ipc';
import { TarnelRestClient } from './rest';
import { backendCache } from './cache';
import { TarnelWorkspace } from './workspace';
import { identityKey as identityKeyOf, type Identity } from './records';
import { ProjectFiles, SyncRegistry, type FilesDeps } from './projectFiles';
import { ShareModel, type ShareKind } from './share';
import { T } from './texts';

let shared: TarnelWorkspace | null = null;
let rest: TarnelRestClient | null = null;
const restOf = () => (rest ??= new TarnelRestClient({ getBaseUrl: () => apiClient().getBaseUrl(), getToken: () => apiClient().getToken() }));
export const workspaceOf = () => (shared ??= new TarnelWorkspace(restOf(), backendCache));

/** The identity the store holds right now: its user, active (else first) organisation and server. */
function identityNow(): Identity | null {
  const { session, organizations, serverUrl } = useAppStore.getState();
  const userId = typeof session?.user?.id === 'string' ? session.user.id : null;
  const orgId = session?.activeOrganizationId ?? organizations[0]?.id ?? null;
  return userId && orgId && serverUrl ? { organizationId: orgId, userId, serverUrl } : null;
}
/** A share dialog's session check: the identity it opened for, still signed in. */
export function shareModel(identity: Identity, kind: ShareKind, id: string): ShareModel {
  const key = identityKeyOf(identity);
  return new ShareModel({
    checkSession: () => {
      const now = identityNow();
      if (!now || identityKeyOf(now) !== key || !apiClient().getToken()) throw new Error(T.sessionChanged);
    },
    grants: (t, rid) => restOf().grants(t, rid),
    members: (org) => apiClient().listMembers(org),
    grant: (t, rid, user, perm) => restOf().grant(t, rid, user, perm),
    revoke: (g) => restOf().revoke(g),
  }, kind, id, identity.organizationId);
}
export const filesDeps: FilesDeps = {
  session: () => ({ identity: identityNow(), token: apiClient().getToken() }),
  project: (id) => restOf().project(id),
  serverFiles: (id) => restOf().files(id),
  getBinding: ipc.tarnelGetBinding,
  bind: ipc.tarnelBindProject,
  localTree: ipc.tarnelLocalTree,
  readFile: ipc.tarnelReadFile,
  writeFile: ipc.tarnelWriteFile,
  sync: (id, url, token, onProgress, readOnly) => ipc.withChannel(onProgress, (ch) => ipc.tarnelSyncProject(id, url, token, ch, readOnly)),
  cancelSync: ipc.tarnelCancelSyncProject,
  resolve: ipc.tarnelResolveProjectConflict,
  watch: ipc.tarnelWatchProject,
  unwatch: ipc.tarnelUnwatchProject,
  unwatchAll: ipc.tarnelUnwatchAllProjects,
  onFilesChanged: ipc.onTarnelProjectFilesChanged,
};
export const syncRegistry = new SyncRegistry();
let files: ProjectFiles | null = null;
export const filesOf = () => (files ??= new ProjectFiles(filesDeps, syncRegistry));
