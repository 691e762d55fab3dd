// The building blocks the features share: controls, banners, formats, shortcuts,
// the updater and the vault-folder actions, one surface for the layers above.
export { BannerFrame, BannerSlot, registerBanner } from './Banners';
export { ErrorBoundary } from './ErrorBoundary';
export { WindowControls, onDragRegionMouseDown } from './WindowControls';
export { useBanner } from './banners';
export { ActionMenu, Avatar, FetchThrottle, InvitationRows, LockIcon, PathLabel, Spinner, usePanelHover } from './controls';
export type { PanelMode } from './controls';
export { ConfettiCanvas } from './controls/ConfettiCanvas';
export { ageText, clockTime, dateLabel, dateTimeLabel, formatBytes, placePopover, shortAge, splitPath, tildePath, timeAgo } from './format';
export { openExternally, revealInFolder, revealLabel } from './openExternal';
export { makeDoubleR, modLabel, nextTab, normaliseServerAddress, pickDeepLink, shortcutFor, vaultDigitFor } from './shortcuts';
export type { DeepLink } from './shortcuts';
export { SIGNED_OUT_TEXT } from './syncBannerTexts';
export { checkAndInstall, checkFromMenu, clearJustUpdated, noteUpdateHint, readJustUpdated, requestUpdateCheck, serverNeedsNewerClient, startupUpdateCheck, updateLine, useAppVersionHint, useUpdateGate, useUpdateState } from './updater';
export { NOTHING_TO_RESTORE, localVaultFolderActions, provideVaultFolderActions, vaultFolderActions } from './vaultFolder';
export type { VaultFolderActions } from './vaultFolder';
export { causeLabel, currentVersionId, moveActive, sha256Hex, sizeText, versionAge } from './versions';
