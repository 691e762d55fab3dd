// The window event that opens the new-dashboard dialog, and what it asks for.
export const NEW_DASHBOARD_EVENT = 'pelmar:new-dashboard';

export interface NewDashboardRequest {
  kind?: 'link';
  templateId?: string;
  manage?: boolean;
  setAsHome?: boolean;
}
