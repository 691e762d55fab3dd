// Shapes of the back end's answers, as the front end reads them.
export interface VaultInfo {
  path: string;
  name: string;
  epoch: number;
  timing?: unknown;
}
export interface RecentVault {
  path: string;
  name: string;
  openedAt?: number;
  lastOpened?: number;
}
export interface VaultStamp {
  path: string;
  organizationId?: string | null;
  [k: string]: unknown;
}
export interface SearchHit {
  id: string;
  path: string;
  title: string;
  snippet: string;
  kind: 'note' | 'file';
  ext?: string | null;
  score?: number;
}
export interface Backlink {
  id?: string;
  path: string;
  title?: string;
  linkText?: string;
  [k: string]: unknown;
}
export interface NoteMeta {
  id: string;
  path: string;
  title?: string;
  mtime?: number;
  sha256?: string;
  frontmatter?: string | null;
  tags?: string[];
  [k: string]: unknown;
}
export interface TreeNode {
  name: string;
  path: string;
  kind?: string;
  isDir?: boolean;
  children?: TreeNode[] | null;
  childrenLoaded?: boolean;
  modified?: number | null;
  mtime?: number;
  [k: string]: unknown;
}
export interface NoteTitle {
  id: string;
  path: string;
  title: string;
}
export interface TagCount {
  name: string;
  count: number;
}
export interface PropertyKeyCount {
  key: string;
  count: number;
}
export interface FileText {
  path: string;
  sha256: string;
  status: string;
  chars: number;
  text: string;
}
export interface FileRow {
  id: string;
  path: string;
  ext: string | null;
  kind: string | null;
  size: number;
  textStatus?: string | null;
}
export interface GraphEdge {
  source: string;
  target: string;
  [k: string]: unknown;
}
export type NoteWriteOutcome = 'written' | 'stale' | { [k: string]: unknown };
export interface ImportResult {
  imported: string[];
  files: number;
  skipped: string[];
  [k: string]: unknown;
}
export interface TrashCopy {
  stamp: string;
  relPath: string;
  bytes?: number;
  modified?: number | null;
  [k: string]: unknown;
}
export interface FileStat {
  size: number;
  modified: number | null;
  created: number | null;
  [k: string]: unknown;
}
export interface HashEntry {
  relPath: string;
  size: number;
  sha256: string;
}
export interface IndexReady {
  epoch: number;
  ok: boolean;
  [k: string]: unknown;
}
export interface FileChange {
  path: string;
  kind: string;
  unchanged?: boolean;
  [k: string]: unknown;
}

export interface PruneReport {
  docsRemoved: number;
  updatesRemoved: number;
  bytesReclaimed: number;
}
export interface BootstrapOutcome {
  docId: string;
  status: 'written' | 'unchanged' | 'conflict' | 'rejected';
  reason?: string | null;
}
export interface UploadResult {
  status: number;
  etag?: string | null;
  error?: string | null;
}
export interface DownloadResult {
  status: number;
  bytes: number;
  sha256?: string | null;
}
export type VaultStats = Record<string, unknown>;
export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface NoteQuery {
  folder?: string;
  tag?: string;
  property?: { key: string; value?: unknown };
  modifiedSince?: number;
  sort?: 'path' | 'title' | 'modified-desc' | 'modified-asc';
  limit?: number;
  extensions?: string[];
  docIds?: string[];
}
export interface NoteRow {
  id: string;
  path: string;
  title: string;
  mtime: number;
  frontmatter: string | null;
  tags: string[];
}

// Command-line agents
export type AgentKind = 'claude' | 'codex';
export interface AgentStatus {
  agent: AgentKind;
  version: string;
  signedIn: boolean;
  runnable: boolean;
  detail: string;
}
export interface RunAgentRequest {
  agent: AgentKind;
  prompt: string;
  dashboardPath: string;
  expectedEpoch: number;
  runId: string;
}
export type AgentRunEvent =
  | { type: 'started'; runId: string }
  | { type: 'text'; text: string }
  | { type: 'status'; text: string }
  | { type: 'finished'; cancelled: boolean; success: boolean; exitCode: number | null };

// Agent workspace: model providers and completions
export type ProviderKind = 'openrouter' | 'eurouter' | 'ollama' | 'lmstudio' | 'custom';
export interface ProviderProfile {
  id: string;
  name: string;
  kind: ProviderKind;
  baseUrl: string;
  keyPresent?: boolean;
}
export type ProviderProfileInput = Omit<ProviderProfile, 'keyPresent'>;
export interface ModelInfo {
  id: string;
  name: string;
}
export interface CompletionRequest {
  runId: string;
  profileId: string;
  model: string;
  messages: Record<string, unknown>[];
  tools?: Record<string, unknown>[];
  maxTokens?: number;
}
export interface CompletionEvent {
  runId: string;
  kind: 'delta' | 'reasoning' | 'done';
  text?: string;
}
export interface CompletionResult {
  message: { role: string; content: string | null; tool_calls?: unknown[] | null };
  usage?: { prompt_tokens: number; completion_tokens: number; total_tokens: number } | null;
}

// Agent workspace: runtime engine
export interface EngineOptions {
  runId: string;
  profileId: string;
  model: string;
  content: string;
  messages: Record<string, unknown>[];
  hasProject: boolean;
  terminal: boolean;
}
export interface EngineEvent {
  runId: string;
  kind: 'state' | 'failed' | 'request' | 'messages' | 'finished';
  payload: unknown;
  requestId?: string;
  operation?: 'tool' | 'save' | 'assertAccess' | 'complete';
}

// Agent workspace: project folder and tools
export interface ProjectBinding {
  projectId: string;
  root: string;
  generation: string;
}
export interface ProjectFileEntry {
  path: string;
  size: number;
  sha256: string;
}
export interface ProjectTree {
  files: ProjectFileEntry[];
  excluded: number;
}
export interface ProjectFileText {
  path: string;
  content: string;
  sha256: string;
  size: number;
  truncated: boolean;
}
export interface ToolCapabilities {
  terminal: boolean;
  fileTools: boolean;
}
export interface ReadToolAnswers {
  list_files: { files: ProjectFileEntry[] };
  read_file: ProjectFileText;
  search_files: { matches: unknown[]; partial: boolean };
}
export type ReadToolName = keyof ReadToolAnswers;
export interface ToolApproval {
  id: string;
  name: string;
  arguments: string;
  description: string;
  cwd: string;
}
export interface ProjectFilesChanged {
  projectId: string;
  generation: string;
}

// Agent workspace: project sync
export interface SyncProgressEvent {
  kind: 'progress' | 'done';
  path?: string;
  operation?: 'manifest' | 'reconcile';
  completed: number;
  total: number;
}
export interface SyncSummary {
  uploaded: number;
  downloaded: number;
  removed: number;
  conflicts: string[];
  excluded: number;
}
export type ConflictChoice = 'local' | 'remote' | 'both';
