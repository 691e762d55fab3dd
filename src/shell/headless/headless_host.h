// The headless host: the back end and the front end's assets on a loopback
// HTTP + WebSocket server, for tests and for an ordinary browser.
#pragma once

namespace desktop::shell::headless {

// Runs the whole program on the headless host; returns the exit status.
int run_headless(int argc, char** argv);

}  // namespace desktop::shell::headless
