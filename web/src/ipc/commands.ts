// One thin wrapper per back-end command. Keys are sent in the listed order;
// optional keys go out as null. Wrappers never catch: refusals reach callers.
import { createChannel, invoke, listen, type BridgeChannel } from './bridge';
import { expandTitles, type CompactTitles } from './titles';
import { buildFrame, decodeDocState, decodeStateVectors, utf8Bytes, type DocStateFrame, type StateVectorEntry } from './frames';
import type {
  VaultInfo, RecentVault, VaultStamp, SearchHit, Backlink, NoteMeta, TreeNode, TagCount,
  PropertyKeyCount, FileText, FileRow, GraphEdge, NoteWriteOutcome, ImportResult, TrashCopy, FileStat,
  HashEntry, IndexReady, FileChange, PruneReport, BootstrapOutcome, UploadResult, DownloadResult, VaultStats, Bounds,
  NoteQuery, NoteRow, AgentStatus, RunAgentRequest, AgentRunEvent, ProviderProfile, ProviderProfileInput, ModelInfo,
  CompletionRequest, CompletionEvent, CompletionResult, EngineOptions, EngineEvent, ProjectBinding, ProjectTree,
  ProjectFileText, ToolCapabilities, ReadToolName, ReadToolAnswers, ToolApproval, ProjectFilesChanged, SyncProgressEvent, SyncSummary,
  ConflictChoice,
} from './types';

type Epoch = number | null | undefined;
const e = (x: Epoch) => (x === undefined ? null : x);
const n = <T>(x: T | undefined): T | null => (x === undefined ? null : x);
const call = <T>(cmd: string, args?: Record<string, unknown> | Uint8Array | Blob) => invoke<T>(cmd, args ?? {});

// Subsystem 1
export const clipboardWrite = (text: string, html?: string | null) => call<null>('clipboard_write', { text, html: n(html) });
export const launchedInBackground = () => call<boolean>('launched_in_background').catch(() => false);

// Subsystem 2: vaults
export const pickVault = () => call<VaultInfo | null>('pick_vault');
export const openVault = (path: string) => call<VaultInfo>('open_vault', { path });
export const getLastVault = () => call<VaultInfo | null>('get_last_vault');
export const clearLastVault = () => call<null>('clear_last_vault').catch(() => null);
export const getRecentVaults = () => call<RecentVault[]>('get_recent_vaults');
export const removeRecentVault = (path: string) => call<null>('remove_recent_vault', { path });
export const deleteVault = (path: string) => call<null>('delete_vault', { path });
export const deleteDepartedVault = (path: string, organizationId: string) =>
  call<null>('delete_departed_vault', { path, organizationId }).catch((err) => {
    console.warn('[vault] membership ended but the folder could not be deleted', err);
    return null;
  });
export const resetVaultLocalCopy = (path: string, expectedEpoch?: Epoch) =>
  call<null>('reset_vault_local_copy', { path, expectedEpoch: e(expectedEpoch) });
export const createVault = (parent: string, name: string) => call<VaultInfo>('create_vault', { parent, name });
export const getVaultsRoot = () => call<string>('get_vaults_root');
export const pickVaultsRoot = () => call<string | null>('pick_vaults_root');
export const resetVaultsRoot = () => call<string>('reset_vaults_root');
export const openVaultInRoot = (path: string, create = false) => call<VaultInfo>('open_vault_in_root', { path, create });
export const folderExists = (path: string) => call<boolean>('folder_exists', { path }).catch(() => false);
export const peekVaultStamp = (path: string) => call<VaultStamp | null>('peek_vault_stamp', { path }).catch(() => null);
export const listVaultsRootDirs = () => call<string[]>('list_vaults_root_dirs').catch(() => [] as string[]);
export const vaultRootState = (expectedEpoch?: Epoch) =>
  call<'dir' | 'not-dir' | 'missing'>('vault_root_state', { expectedEpoch: e(expectedEpoch) });
export const getServerUrl = () => call<string | null>('get_server_url');
export const setServerUrl = (url: string) => call<null>('set_server_url', { url });
export const getVaultConfig = async (expectedEpoch?: Epoch): Promise<Record<string, unknown>> => {
  const text = await call<string | null>('get_vault_config', { expectedEpoch: e(expectedEpoch) });
  try {
    const v = text ? JSON.parse(text) : {};
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
};
export const setVaultConfig = (content: string, expectedEpoch?: Epoch) =>
  call<null>('set_vault_config', { content, expectedEpoch: e(expectedEpoch) });
/** `set_vault_config` with its content given as its JSON string: the arguments are put together around it. */
export const setVaultConfigJson = (content: Blob, expectedEpoch?: Epoch) =>
  call<null>('set_vault_config', new Blob(['{"content":', content, `,"expectedEpoch":${JSON.stringify(e(expectedEpoch))}}`], { type: 'application/json' }));
export const getVaultTypes = async (expectedEpoch?: Epoch): Promise<Record<string, unknown> | null> => {
  const text = await call<string | null>('get_vault_types', { expectedEpoch: e(expectedEpoch) });
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};
export const setVaultTypes = (content: string, expectedEpoch?: Epoch) =>
  call<null>('set_vault_types', { content, expectedEpoch: e(expectedEpoch) });

// Subsystem 3: index
export const searchNotes = (query: string) => call<SearchHit[]>('search_notes', { query });
export const getFileText = (path: string) => call<FileText | null>('get_file_text', { path });
export const listFileRows = async () => {
  const rows = await call<FileRow[]>('list_file_rows');
  return new Map(rows.map((r) => [r.path, r.id] as const));
};
export const getBacklinks = (noteId: string) => call<Backlink[]>('get_backlinks', { noteId });
export const graphEdges = () => call<GraphEdge[]>('graph_edges');
export const graphEdgesFor = (noteIds: string[]) => call<GraphEdge[]>('graph_edges_for', { noteIds });
export const getNoteMeta = (path: string) => call<NoteMeta | null>('get_note_meta', { path });
export const resolveWikilink = (name: string) => call<{ id: string; path: string } | null>('resolve_wikilink', { name });
export const listNoteTitles = (expectedEpoch?: Epoch) =>
  call<CompactTitles>('list_note_titles_compact', { expectedEpoch: e(expectedEpoch) }).then(expandTitles);
export const listPropertyKeys = (expectedEpoch?: Epoch) =>
  call<PropertyKeyCount[]>('list_property_keys', { expectedEpoch: e(expectedEpoch) });
export const listPropertyValues = (key: string, expectedEpoch?: Epoch) =>
  call<string[]>('list_property_values', { key, expectedEpoch: e(expectedEpoch) });
export const listTags = (expectedEpoch?: Epoch) => call<TagCount[]>('list_tags', { expectedEpoch: e(expectedEpoch) });
export const getNoteUiState = (docId: string, expectedEpoch?: Epoch) =>
  call<string | null>('get_note_ui_state', { docId, expectedEpoch: e(expectedEpoch) });
export const setNoteUiState = (docId: string, uiState: string, expectedEpoch?: Epoch) =>
  call<null>('set_note_ui_state', { docId, uiState, expectedEpoch: e(expectedEpoch) });

// Subsystem 4: notes, folders, trash
export const listTree = (expectedEpoch?: Epoch) => call<TreeNode>('list_tree', { expectedEpoch: e(expectedEpoch) });
export const listChildren = (path: string, expectedEpoch?: Epoch) =>
  call<TreeNode[]>('list_children', { path, expectedEpoch: e(expectedEpoch) });
export const readNote = (path: string, expectedEpoch?: Epoch) => call<string>('read_note', { path, expectedEpoch: e(expectedEpoch) });
/**
 * Arguments of a call whose answer is known to be large, as a Blob, which the page's fetch takes:
 * Chromium brings megabytes back at less cost that way than over the headless host's event socket.
 */
const largeAnswer = (args: Record<string, unknown>) => new Blob([JSON.stringify(args)], { type: 'application/json' });
/** `read_note` of a note known to be large. */
export const readLargeNote = (path: string, expectedEpoch?: Epoch) => call<string>('read_note', largeAnswer({ path, expectedEpoch: e(expectedEpoch) }));
export const noteExists = (path: string, expectedEpoch?: Epoch) =>
  call<boolean>('note_exists', { path, expectedEpoch: e(expectedEpoch) });
export const writeNoteArgs = (path: string, content: string, expectedEpoch?: Epoch, docId?: string | null, expectedSha?: string | null) =>
  ({ path, content, expectedEpoch: e(expectedEpoch), docId: n(docId), expectedSha: n(expectedSha) });
export const writeNote = (path: string, content: string, expectedEpoch?: Epoch, docId?: string | null, expectedSha?: string | null) =>
  call<NoteWriteOutcome>('write_note', writeNoteArgs(path, content, expectedEpoch, docId, expectedSha));
/** `write_note` with its arguments already encoded as JSON. */
export const writeNoteEncoded = (body: Blob) => call<NoteWriteOutcome>('write_note', body);
export const writeNoteIfMissing = (path: string, content: string, expectedEpoch?: Epoch) =>
  call<boolean>('write_note_if_missing', { path, content, expectedEpoch: e(expectedEpoch) });
export const createNote = (parent: string, name: string) => call<string>('create_note', { parent, name, expectedEpoch: null });
export const createFolder = (parent: string, name: string) => call<string>('create_folder', { parent, name, expectedEpoch: null });
export const renamePath = (from: string, to: string, expectedEpoch?: Epoch) =>
  call<null>('rename_path', { from, to, expectedEpoch: e(expectedEpoch) });
export const ensureFolder = (path: string, expectedEpoch?: Epoch) => call<boolean>('ensure_folder', { path, expectedEpoch: e(expectedEpoch) });
export const copyToTrash = (path: string, stamp: string, expectedEpoch?: Epoch) =>
  call<string>('copy_to_trash', { path, stamp, expectedEpoch: e(expectedEpoch) });
export const writeTrashCopy = (path: string, stamp: string, content: string, expectedEpoch?: Epoch) =>
  call<string>('write_trash_copy', { path, stamp, content, expectedEpoch: e(expectedEpoch) });
export const trashStamp = (now = new Date()) => now.toISOString().replace(/[:.]/g, '-');
export const rebindNoteId = (path: string, docId: string, expectedEpoch?: Epoch) =>
  call<boolean>('rebind_note_id', { path, docId, expectedEpoch: e(expectedEpoch) });
export const deletePath = (path: string, expectedEpoch?: Epoch) => call<null>('delete_path', { path, expectedEpoch: e(expectedEpoch) });
export const deleteFile = (path: string, expectedEpoch?: Epoch) => call<null>('delete_file', { path, expectedEpoch: e(expectedEpoch) });
export const deleteFilesBatch = (items: { path: string; docId: string | null }[], expectedEpoch?: Epoch) =>
  call<{ path: string; error: string | null }[]>('delete_files_batch', { items, expectedEpoch: e(expectedEpoch) });
export const deleteFolderIfEmpty = (path: string, expectedEpoch?: Epoch) =>
  call<boolean>('delete_folder_if_empty', { path, expectedEpoch: e(expectedEpoch) });
export const importPaths = (dest: string, sources: string[], expectedEpoch?: Epoch) =>
  call<ImportResult>('import_paths', { dest, sources, expectedEpoch: e(expectedEpoch) });
export const exportPath = (rel: string, dest: string, expectedEpoch?: Epoch) =>
  call<string>('export_path', { rel, dest, expectedEpoch: e(expectedEpoch) });
export const pickFiles = () => call<string[] | null>('pick_files');
export const pickFolder = () => call<string | null>('pick_folder');
export const saveFile = (defaultName: string) => call<string | null>('save_file', { defaultName });
export const readExternalFile = async (path: string) => new Uint8Array(await call<ArrayBuffer>('read_external_file', { path }));
export const listTrashCopies = (expectedEpoch?: Epoch) => call<TrashCopy[]>('list_trash_copies', { expectedEpoch: e(expectedEpoch) });
export const readTrashCopy = (stamp: string, relPath: string, expectedEpoch?: Epoch) =>
  call<string>('read_trash_copy', { stamp, relPath, expectedEpoch: e(expectedEpoch) });
export const deleteTrashCopy = (stamp: string, relPath: string, expectedEpoch?: Epoch) =>
  call<null>('delete_trash_copy', { stamp, relPath, expectedEpoch: e(expectedEpoch) });

// Subsystem 6: document state and binary files
export const appendYjsUpdate = (docId: string, update: Uint8Array, expectedEpoch?: Epoch) =>
  call<number>('append_yjs_update', buildFrame({ docId, expectedEpoch: e(expectedEpoch) }, [update]));
export const loadYjsState = async (docId: string, expectedEpoch?: Epoch): Promise<DocStateFrame> =>
  decodeDocState(await call<ArrayBuffer>('load_yjs_state', { docId, expectedEpoch: e(expectedEpoch) }));
/** `load_yjs_state` of a document expected to be large (its note's file is). */
export const loadLargeYjsState = async (docId: string, expectedEpoch?: Epoch): Promise<DocStateFrame> =>
  decodeDocState(await call<ArrayBuffer>('load_yjs_state', largeAnswer({ docId, expectedEpoch: e(expectedEpoch) })));
export const saveYjsSnapshot = (docId: string, snapshot: Uint8Array, stateVector: Uint8Array, upTo?: number | null, expectedEpoch?: Epoch) =>
  call<null>(
    'save_yjs_snapshot',
    buildFrame({ docId, expectedEpoch: e(expectedEpoch), snapshotLen: snapshot.length, upTo: n(upTo) }, [snapshot, stateVector]),
  );
export const saveYjsStateVectors = (entries: StateVectorEntry[], expectedEpoch?: Epoch) =>
  call<null>(
    'save_yjs_state_vectors',
    buildFrame(
      { expectedEpoch: e(expectedEpoch), entries: entries.map((x) => [x.docId, x.stateVector.length]) },
      entries.map((x) => x.stateVector),
    ),
  );
export const listYjsStateVectors = async (expectedEpoch?: Epoch) =>
  decodeStateVectors(await call<ArrayBuffer>('list_yjs_state_vectors', { expectedEpoch: e(expectedEpoch) }));
export const clearYjsDoc = (docId: string, expectedEpoch?: Epoch) => call<null>('clear_yjs_doc', { docId, expectedEpoch: e(expectedEpoch) });
export const pruneYjsDocs = (live: string[], expectedEpoch?: Epoch) =>
  call<PruneReport>('prune_yjs_docs', { live, expectedEpoch: e(expectedEpoch) });
export interface BootstrapEntry {
  docId: string;
  relPath: string;
  content: string;
  snapshot: Uint8Array;
  stateVector: Uint8Array;
}
export function bootstrapFrame(entries: BootstrapEntry[], expectedEpoch?: Epoch): Uint8Array {
  const bodies = entries.map((x) => utf8Bytes(x.content));
  const meta = {
    expectedEpoch: e(expectedEpoch),
    entries: entries.map((x, i) => ({
      docId: x.docId,
      relPath: x.relPath,
      contentLen: bodies[i].length,
      snapshotLen: x.snapshot.length,
      stateVectorLen: x.stateVector.length,
    })),
  };
  return buildFrame(meta, entries.flatMap((x, i) => [bodies[i], x.snapshot, x.stateVector]));
}
export const applyBootstrapBatch = (entries: BootstrapEntry[], expectedEpoch?: Epoch) =>
  call<BootstrapOutcome[]>('apply_bootstrap_batch', bootstrapFrame(entries, expectedEpoch));
export const materializeNotesBatch = (items: { relPath: string; docId: string }[], expectedEpoch?: Epoch) =>
  call<{ relPath: string; created: boolean; rebound: boolean; error: string | null }[]>('materialize_notes_batch', {
    items,
    expectedEpoch: e(expectedEpoch),
  });
export const readBinaryFile = async (relPath: string, expectedEpoch?: Epoch) =>
  new Uint8Array(await call<ArrayBuffer>('read_binary_file', { relPath, expectedEpoch: e(expectedEpoch) }));
export const fileStat = (relPath: string, expectedEpoch?: Epoch) => call<FileStat>('file_stat', { relPath, expectedEpoch: e(expectedEpoch) });
export const binaryExists = (relPath: string, expectedEpoch?: Epoch) =>
  call<boolean>('binary_exists', { relPath, expectedEpoch: e(expectedEpoch) });
export const writeBinaryFile = (relPath: string, bytes: Uint8Array, expectedEpoch?: Epoch) =>
  call<null>('write_binary_file', buildFrame({ relPath, expectedEpoch: e(expectedEpoch) }, [bytes]));
export const writeTreeBinary = (relPath: string, bytes: Uint8Array, expectedEpoch?: Epoch) =>
  call<null>('write_tree_binary', buildFrame({ relPath, expectedEpoch: e(expectedEpoch) }, [bytes]));
export const listBinaries = (expectedEpoch?: Epoch) => call<HashEntry[]>('list_binaries', { expectedEpoch: e(expectedEpoch) });
export const uploadAttachment = (
  relPath: string, url: string, opts: { method?: string; headers?: Record<string, string>; range?: unknown } = {}, expectedEpoch?: Epoch,
) =>
  call<UploadResult>('upload_attachment', {
    relPath, url, method: opts.method ?? 'PUT', headers: opts.headers ?? {}, range: n(opts.range), expectedEpoch: e(expectedEpoch),
  });
export const downloadAttachment = (
  url: string, relPath: string, opts: { headers?: Record<string, string>; expectedSha256?: string | null; tree?: boolean } = {},
  expectedEpoch?: Epoch,
) =>
  call<DownloadResult>('download_attachment', {
    url, relPath, headers: opts.headers ?? {}, expectedSha256: n(opts.expectedSha256), tree: opts.tree ?? false, expectedEpoch: e(expectedEpoch),
  });
export const getDiskBase = (docId: string, expectedEpoch?: Epoch) => call<string | null>('get_disk_base', { docId, expectedEpoch: e(expectedEpoch) });
export const setDiskBase = (docId: string, sha256: string, expectedEpoch?: Epoch) =>
  call<null>('set_disk_base', { docId, sha256, expectedEpoch: e(expectedEpoch) });
export const listDiskDrift = (entries: { docId: string; path: string }[], expectedEpoch?: Epoch) =>
  call<{ docId: string; path: string; sha256: string }[]>('list_disk_drift', { entries, expectedEpoch: e(expectedEpoch) });

// Subsystems 7 and 8
export const vaultStats = (liveDocs: Record<string, string>, expectedEpoch?: Epoch) =>
  call<VaultStats>('vault_stats', { liveDocs, todayStartMs: null, expectedEpoch: e(expectedEpoch) });
export const mountDashboardLink = (url: string, bounds: Bounds, onLoad: BridgeChannel<unknown>) =>
  call<string>('mount_dashboard_link', { url, bounds, onLoad });
export const updateDashboardLink = (label: string, bounds: Bounds, visible: boolean) =>
  call<null>('update_dashboard_link', { label, bounds, visible });
export const unmountDashboardLink = (label: string) => call<null>('unmount_dashboard_link', { label });
export const dashboardMountView = (path: string, epoch: Epoch) => call<string>('dashboard_mount_view', { path, epoch: e(epoch) });
export const dashboardUnmountView = (lease: string, epoch: Epoch) =>
  call<null>('dashboard_unmount_view', { lease, epoch: e(epoch) }).catch(() => null);
export const dashboardReadNote = (path: string, epoch: Epoch) => call<string>('dashboard_read_note', { path, epoch: e(epoch) });
export const queryNotes = (query: NoteQuery, epoch: Epoch) => call<NoteRow[]>('query_notes', { query, epoch: e(epoch) });

// Model providers and completions
export const tarnelProfiles = () => call<ProviderProfile[]>('tarnel_profiles');
export const tarnelSaveProfile = (profile: ProviderProfileInput, apiKey?: string | null) =>
  call<ProviderProfile>('tarnel_save_profile', { profile, apiKey: n(apiKey) });
export const tarnelDeleteProfile = (profileId: string) => call<null>('tarnel_delete_profile', { profileId });
export const tarnelModels = (profileId: string) => call<ModelInfo[]>('tarnel_models', { profileId });
export const tarnelProbeModels = (profile: ProviderProfileInput, apiKey?: string | null) =>
  call<ModelInfo[]>('tarnel_probe_models', { profile, apiKey: n(apiKey) });
export const tarnelComplete = (request: CompletionRequest, onEvent: BridgeChannel<CompletionEvent>) =>
  call<CompletionResult>('tarnel_complete', { request, onEvent });
export const tarnelCancelCompletion = (runId: string) => call<boolean>('tarnel_cancel_completion', { runId });
// Runtime engine
export const tarnelEngineStart = (runId: string, options: EngineOptions) => call<null>('tarnel_engine_start', { runId, options });
export const tarnelEngineReply = (runId: string, requestId: string, ok: boolean, value?: unknown, error?: string | null) =>
  call<null>('tarnel_engine_reply', { runId, requestId, ok, value: n(value), error: n(error) });
export const tarnelEngineStop = (runId: string) => call<boolean>('tarnel_engine_stop', { runId });
// Project folder, files, cache and tools
export const tarnelBindProject = (projectId: string) => call<ProjectBinding | null>('tarnel_bind_project', { projectId });
export const tarnelGetBinding = (projectId: string) => call<ProjectBinding | null>('tarnel_get_binding', { projectId });
export const tarnelLocalTree = (projectId: string) => call<ProjectTree>('tarnel_local_tree', { projectId });
export const tarnelReadFile = (projectId: string, path: string) => call<ProjectFileText>('tarnel_read_file', { projectId, path });
export const tarnelWriteFile = (
  projectId: string, path: string, content: string, expectedSha256: string | null | undefined, expectedGeneration: string,
) => call<string>('tarnel_write_file', { projectId, path, content, expectedSha256: n(expectedSha256), expectedGeneration });
export const tarnelCacheRead = <T = unknown>(kind: string, id: string) => call<T | null>('tarnel_cache_read', { kind, id });
export const tarnelCacheWrite = (kind: 'chats' | 'state', id: string, value: unknown) => call<null>('tarnel_cache_write', { kind, id, value });
export const tarnelCapabilities = () => call<ToolCapabilities>('tarnel_capabilities');
export const tarnelStartTools = (projectId: string) => call<string>('tarnel_start_tools', { projectId });
export const tarnelStopTools = (runId: string) => call<null>('tarnel_stop_tools', { runId });
export const tarnelReadTool = <N extends ReadToolName>(runId: string, name: N, args: unknown) =>
  call<ReadToolAnswers[N]>('tarnel_read_tool', { runId, name, arguments: args });
export const tarnelPrepareTool = (runId: string, name: string, args: { path: string; content: string }) =>
  call<ToolApproval>('tarnel_prepare_tool', { runId, name, arguments: args });
export const tarnelApproveTool = (approvalId: string) => call<{ written: boolean; sha256: string }>('tarnel_approve_tool', { approvalId });
export const tarnelDenyTool = (approvalId: string) => call<null>('tarnel_deny_tool', { approvalId });
export const tarnelWatchProject = (projectId: string) => call<null>('tarnel_watch_project', { projectId });
export const tarnelUnwatchProject = (projectId: string) => call<null>('tarnel_unwatch_project', { projectId });
export const tarnelUnwatchAllProjects = () => call<null>('tarnel_unwatch_all_projects');
// Project sync
export const tarnelSyncProject = (
  projectId: string, serverUrl: string, token: string, onEvent: BridgeChannel<SyncProgressEvent>, readOnly: boolean,
) => call<SyncSummary>('tarnel_sync_project', { projectId, serverUrl, token, onEvent, readOnly });
export interface ConflictResolutionArgs {
  projectId: string;
  path: string;
  choice: ConflictChoice;
  expectedRemoteRevision: number | null;
  serverUrl: string;
  token: string;
  readOnly: boolean;
  expectedGeneration: string;
}
export const tarnelResolveProjectConflict = (a: ConflictResolutionArgs) =>
  call<SyncSummary>('tarnel_resolve_project_conflict', {
    projectId: a.projectId,
    path: a.path,
    choice: a.choice,
    expectedRemoteRevision: a.expectedRemoteRevision ?? null,
    serverUrl: a.serverUrl,
    token: a.token,
    readOnly: a.readOnly,
    expectedGeneration: a.expectedGeneration,
  });
export const tarnelCancelSyncProject = (projectId: string) => call<null>('tarnel_cancel_sync_project', { projectId });

// Subsystems 13 and 14
let agentsOnce: Promise<AgentStatus[]> | null = null;
export const detectAgents = () => (agentsOnce ??= call<AgentStatus[]>('detect_agents'));
export const runAgent = (request: RunAgentRequest, onEvent: BridgeChannel<AgentRunEvent>) =>
  call<null>('run_agent', { request, onEvent });
export const cancelAgent = (runId: string) => call<unknown>('cancel_agent', { runId });
export const keychainSet = (serviceKey: string, value: string) => call<null>('keychain_set', { serviceKey, value });
export const keychainGet = (serviceKey: string) => call<string | null>('keychain_get', { serviceKey });
export const keychainDelete = (serviceKey: string) => call<null>('keychain_delete', { serviceKey });
export const googleOauthListen = () => call<{ port: number; state: string }>('google_oauth_listen');
export const googleOauthAwait = () => call<string>('google_oauth_await');
export const googleOauthReturnToApp = () =>
  call<null>('google_oauth_return_to_app').catch(() => {
    console.warn('[oauth] sign-in completed but the app could not be focused');
    return null;
  });

// Window, app and opener operations of the shell framework.
export const win = {
  show: () => invoke<null>('plugin:window|show'),
  setFocus: () => invoke<null>('plugin:window|set_focus'),
  unminimize: () => invoke<null>('plugin:window|unminimize'),
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  close: () => invoke<null>('plugin:window|close'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
};
export const appVersion = () => invoke<string>('plugin:app|version');
export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });
export const openPath = (path: string) => invoke<null>('plugin:opener|open_path', { path });
export const revealItemInDir = (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path });
export const relaunch = () => invoke<null>('plugin:process|restart');

export async function openVaultFolder(path: string) {
  try {
    await openPath(path);
  } catch {
    await revealItemInDir(path);
  }
}
function osKind(ua: string): 'mac' | 'win' | 'other' {
  if (/Mac|iPhone|iPad/i.test(ua)) return 'mac';
  if (/Win/i.test(ua)) return 'win';
  return 'other';
}
export const revealLabel = (ua = navigator.userAgent) =>
  ({ mac: 'Reveal in Finder', win: 'Show in Explorer', other: 'Show in file manager' })[osKind(ua)];
export const openVaultLabel = (ua = navigator.userAgent) =>
  ({ mac: 'Open vault in Finder', win: 'Open vault in Explorer', other: 'Open vault in file manager' })[osKind(ua)];

// Events
export const onFilesChanged = (cb: (changes: FileChange[]) => void) =>
  listen<{ changes?: FileChange[] } | null>('files-changed', (p) => cb(p?.changes ?? []));
export const onVaultOpened = (cb: (info: VaultInfo) => void) => listen<VaultInfo>('vault-opened', cb);
export const onFilesIndexed = (cb: (paths: string[]) => void) =>
  listen<{ paths?: string[] } | null>('files-indexed', (p) => cb(p?.paths ?? []));
export const onIndexReady = (cb: (r: IndexReady) => void) => listen<IndexReady>('index-ready', cb);
export const onTarnelEngineEvent = (cb: (e: EngineEvent) => void) => listen<EngineEvent>('tarnel-engine-event', cb);
export const onTarnelProjectFilesChanged = (cb: (e: ProjectFilesChanged) => void) =>
  listen<ProjectFilesChanged>('tarnel-project-files-changed', cb);
export const onDeepLink = (cb: (urls: string[]) => void) => listen<string[]>('deep-link://new-url', (p) => cb(Array.isArray(p) ? p : []));
export const currentDeepLinks = () => invoke<string[] | null>('plugin:deep-link|get_current').catch(() => null);
export const channel = createChannel;
// A channel for one call: its messages all arrive before the call settles, so
// it is closed then and leaves nothing registered behind.
export async function withChannel<T, R>(onMessage: (message: T) => void, run: (ch: BridgeChannel<T>) => Promise<R>): Promise<R> {
  const ch = createChannel<T>(onMessage);
  try {
    return await run(ch);
  } finally {
    ch.close();
  }
}

// Refusal tests
function refusalText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
export function isVaultMismatch(err: unknown): boolean {
  if (typeof err === 'string') return err.startsWith('vault-mismatch');
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message.startsWith('vault-mismatch');
  }
  return false;
}
const DOCS = 'documents_denied: ';
export const isDocumentsDenied = (err: unknown) => refusalText(err).startsWith(DOCS);
export const documentsDeniedText = (err: unknown) => {
  const t = refusalText(err);
  return t.startsWith(DOCS) ? t.slice(DOCS.length) : t;
};
export const errorText = refusalText;
// `read_note`'s refusal for a file whose bytes are not UTF-8 text.
export const isNotText = (err: unknown) => refusalText(err).endsWith('stream did not contain valid UTF-8');
