// The wire to the desktop host: its commands, events and records, the one
// surface the layers above import.
export { CHARACTER_PREFIX, CHARACTER_SEEDS, NEUTRAL_PRESENCE_COLOR, PRESENCE_COLORS, avatarCacheVersion, avatarInitial, isAcceptableOwnImage, presenceColor, recordUserImage, resolveAvatar, setMemberColors, subscribeAvatarCache, userImage } from './avatar';
export type { ColorMember } from './avatar';
export { bridgeHost, invoke, listen } from './bridge';
export * from './commands';
export type { StateVectorEntry } from './frames';
export { titleStem } from './titles';
export type { CompactTitles } from './titles';
export type { AgentKind, AgentRunEvent, AgentStatus, Backlink, Bounds, CompletionEvent, CompletionRequest, ConflictChoice, EngineEvent, EngineOptions, FileChange, GraphEdge, ModelInfo, NoteMeta, NoteQuery, NoteRow, NoteTitle, NoteWriteOutcome, ProjectBinding, ProjectFileText, ProviderKind, ProviderProfile, RecentVault, RunAgentRequest, SearchHit, SyncProgressEvent, SyncSummary, TagCount, ToolApproval, TrashCopy, TreeNode, VaultInfo, VaultStamp, VaultStats } from './types';
