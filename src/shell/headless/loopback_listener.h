// Loopback connections for a SoupServer that keep their connection between
// requests without keeping it after the client left.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

namespace desktop::shell::headless {

// Accepts on 127.0.0.1:`port` (0: any free port) and hands each connection to
// `server`. libsoup 3.2 waits for a kept connection's next request without a
// callback to end it: when the client closes it there, nothing disconnects it
// and its descriptor (and about 2 kB) stay for good, the socket in CLOSE-WAIT.
// The stream handed over turns that end of input into one blank line, which
// libsoup reads as a request, refuses and then disconnects the connection as
// it does after any refused request.
// Returns the bound port, 0 on failure (`error` set); the listener lives until
// `stop_loopback`.
struct LoopbackListener;
LoopbackListener* listen_loopback_kept(SoupServer* server, guint16 port, guint16* bound, GError** error);
void stop_loopback(LoopbackListener* listener);

// The message's TCP socket, or null.
GSocket* message_socket(SoupServerMessage* msg);

// Marks the message's connection as upgraded (a WebSocket): its end of input
// stays the end.
void connection_upgraded(SoupServerMessage* msg);

}  // namespace desktop::shell::headless
