// Dashboards: the launch bar and the new-dashboard dialog the shell mounts, and
// the sync bridge the app installs; the views load on first use.
export { HomeLaunchBar } from './HomeLaunchBar';
export { NewDashboardDialog } from './NewDashboardHost';
export { HeaderSlotContext } from './headerSlot';
export { NEW_DASHBOARD_EVENT } from './newDashboardEvent';
export { installDashboardSync } from './syncBridge';
