// The desktop host: one GTK 3 window with a WebKitGTK web view.
#pragma once

namespace desktop::shell::gtk {

// Runs the whole program in the desktop window; returns the exit status.
int run_gtk(int argc, char** argv);

}  // namespace desktop::shell::gtk
