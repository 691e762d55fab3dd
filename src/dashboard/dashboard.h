// Dashboards: HTML notes as sandboxed views under leases, the view scheme
// that serves them, note reading for dashboards and the note query commands.
#pragma once

#include "core/dispatch.h"
#include "dashboard/view_scheme.h"

namespace desktop::dashboard {

// dashboard_mount_view, dashboard_unmount_view, dashboard_read_note,
// query_notes, list_notes_by_tag, list_notes_by_property.
void register_commands(CommandTable& t);

}  // namespace desktop::dashboard
