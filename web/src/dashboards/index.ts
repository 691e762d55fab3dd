// Dashboards: the launch bar and the new-dashboard dialog the shell mounts, and
// the sync hooks the app hands in; the views load on first use.
export { HomeLaunchBar } from './HomeLaunchBar';
export { NewDashboardDialog } from './NewDashboardHost';
export { HeaderSlotContext } from './headerSlot';
export { NEW_DASHBOARD_EVENT } from './newDashboardEvent';
export { dashboardSyncHooksFor } from './syncBridge';
export { provideDashboardSync } from './syncHooks';
export type { DashboardSyncHooks } from './syncHooks';
