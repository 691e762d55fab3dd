/*
 * Puts a thin input stream between each accepted loopback connection and libsoup, so that a
 * client's close between two requests reaches libsoup as data it reacts to. The accept handler
 * builds that stream, ties it to the connection's remote address and hands both to the server;
 * later callbacks, which get only a message, find the stream again through that address. The
 * finished signal arms the stream, an arriving byte disarms it, and an upgrade switches the
 * substitution off. The server needs a listener of its own before the first connection is handed
 * over.
 */
#include "shell/headless/loopback_listener.h"

#include <gio/gunixsocketaddress.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <string>

namespace desktop::shell::headless {

namespace {

// The connection's input as libsoup reads it: the socket's bytes, except that
// an end of input between two requests comes as one blank line first. Its
// close closes the connection.
struct PeerInput {
  GInputStream parent_instance;
  // Owned reference; it also keeps base alive, which is borrowed from it.
  GSocketConnection* conn;
  GInputStream* base;  // the connection's own input
  gboolean between;    // an answer went out and no byte came since
  gboolean upgraded;
  gboolean blank_sent;
};
struct PeerInputClass {
  GInputStreamClass parent_class;
};

void peer_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PeerInput, peer_input, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, peer_input_pollable_init))

PeerInput* as_peer(gpointer p) { return static_cast<PeerInput*>(p); }

// Both read paths end here. With an answer finished and nothing read since, a base read of 0
// becomes one '\n' and a return value of 1; the next read finds blank_sent set and returns the
// true 0. An end in the middle of a request passes unchanged, because the bytes before it cleared
// the between flag. Errors and would-block results (-1) pass too, and with a count of 0 there is
// no room for the byte.
gssize after_read(PeerInput* self, gssize n, void* buffer, gsize count) {
  if (n > 0) self->between = FALSE;
  if (n == 0 && count > 0 && self->between && !self->upgraded && !self->blank_sent) {
    self->blank_sent = TRUE;
    static_cast<char*>(buffer)[0] = '\n';
    return 1;
  }
  return n;
}

gssize peer_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  PeerInput* self = as_peer(stream);
  return after_read(self, g_input_stream_read(self->base, buffer, count, cancellable, error), buffer, count);
}

gboolean peer_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  return g_io_stream_close(G_IO_STREAM(as_peer(stream)->conn), cancellable, error);
}

// Base is not released, since it belongs to conn; the parent's finalize runs last because it frees
// the instance.
void peer_finalize(GObject* object) {
  g_clear_object(&as_peer(object)->conn);
  G_OBJECT_CLASS(peer_input_parent_class)->finalize(object);
}

void peer_input_class_init(PeerInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = peer_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = peer_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = peer_close;
}

// Before the first request libsoup ends a connection closed by the client.
void peer_input_init(PeerInput*) {}

gboolean peer_can_poll(GPollableInputStream*) { return TRUE; }

// A socket at its end of input counts as readable, so libsoup gets to call read and meets the
// substituted line.
gboolean peer_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(as_peer(stream)->base));
}

GSource* peer_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  // The base source gets no cancellable because the wrapping source watches it; the wrapper keeps
  // its own reference to the child, hence the unref.
  GSource* base = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(as_peer(stream)->base), nullptr);
  GSource* source = g_pollable_source_new_full(stream, base, cancellable);
  g_source_unref(base);
  return source;
}

gssize peer_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  PeerInput* self = as_peer(stream);
  gssize n = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count, nullptr, error);
  return after_read(self, n, buffer, count);
}

void peer_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = peer_can_poll;
  iface->is_readable = peer_is_readable;
  iface->create_source = peer_create_source;
  iface->read_nonblocking = peer_read_nonblocking;
}

// The connection's input, found from a message by the remote address handed
// to libsoup with the stream (which keeps that very object).
GQuark peer_quark() { return g_quark_from_static_string("quill-peer-input"); }

// Returns a borrowed pointer, or null when the message's address carries no stream, as with a
// connection that did not come through on_incoming.
PeerInput* peer_of(SoupServerMessage* msg) {
  GSocketAddress* remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<PeerInput*>(g_object_get_qdata(G_OBJECT(remote), peer_quark())) : nullptr;
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* server = static_cast<SoupServer*>(data);
  GSocket* sock = g_socket_connection_get_socket(conn);
  // Answers go out at once on a kept connection, head and body alike.
  g_socket_set_option(sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  GError* error = nullptr;
  GSocketAddress* local = g_socket_connection_get_local_address(conn, &error);
  GSocketAddress* remote = local ? g_socket_connection_get_remote_address(conn, &error) : nullptr;
  // Without both addresses the stream cannot be handed over, so the connection is closed; TRUE
  // still tells the service that it was dealt with.
  if (!remote) {
    if (local) g_object_unref(local);
    g_clear_error(&error);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    return TRUE;
  }
  auto* input = as_peer(g_object_new(peer_input_get_type(), nullptr));
  input->conn = G_SOCKET_CONNECTION(g_object_ref(conn));
  input->base = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  // The address holds its own reference to the stream, so what peer_of finds stays valid for as
  // long as the address lives, even after the references below are dropped.
  g_object_set_qdata_full(G_OBJECT(remote), peer_quark(), g_object_ref(input), g_object_unref);
  GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(G_IO_STREAM(conn)));
  if (!soup_server_accept_iostream(server, stream, local, remote, &error)) {
    g_clear_error(&error);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  }
  g_object_unref(stream);
  g_object_unref(input);
  g_object_unref(local);
  g_object_unref(remote);
  return TRUE;
}

// After an answer the connection waits for the next request.
void on_finished(SoupServer*, SoupServerMessage* msg, gpointer) {
  if (PeerInput* p = peer_of(msg)) p->between = TRUE;
}

// libsoup keeps a connection after an answer only while the server has a
// listener of its own; streams handed in are otherwise closed after every
// answer. This one, on a socket nobody knows the name of, never accepts.
bool add_idle_listener(SoupServer* server, GError** error) {
  GSocket* sock = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error);
  if (!sock) return false;
  gchar* uuid = g_uuid_string_random();
  std::string name = std::string("quill-idle-") + uuid;
  g_free(uuid);
  // The length is passed because an abstract name is not ended by a null byte; such a name also
  // leaves no file to remove.
  GSocketAddress* addr =
      g_unix_socket_address_new_with_type(name.c_str(), static_cast<gint>(name.size()), G_UNIX_SOCKET_ADDRESS_ABSTRACT);
  bool ok = g_socket_bind(sock, addr, FALSE, error) && g_socket_listen(sock, error) &&
            soup_server_listen_socket(server, sock, static_cast<SoupServerListenOptions>(0), error);
  g_object_unref(addr);
  g_object_unref(sock);
  return ok;
}

}  // namespace

// Holds a reference to the server because the incoming handler gets it as a bare pointer.
struct LoopbackListener {
  GSocketService* service = nullptr;
  SoupServer* server = nullptr;
  gulong finished_id = 0;
};

LoopbackListener* listen_loopback_kept(SoupServer* server, guint16 port, guint16* bound, GError** error) {
  GSList* own = soup_server_get_listeners(server);
  // Any listener already on the server is enough. The returned list is ours to free, the sockets
  // in it are not.
  const bool listens = own != nullptr;
  g_slist_free(own);
  if (!listens && !add_idle_listener(server, error)) return nullptr;
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(lo, port);
  g_object_unref(lo);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* effective = nullptr;
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_TCP, nullptr, &effective, error);
  g_object_unref(addr);
  if (!ok) {
    g_object_unref(service);
    return nullptr;
  }
  *bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  g_object_unref(effective);
  auto* l = new LoopbackListener{service, SOUP_SERVER(g_object_ref(server)), 0};
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), server);
  l->finished_id = g_signal_connect(server, "request-finished", G_CALLBACK(on_finished), nullptr);
  g_socket_service_start(service);
  return l;
}

void stop_loopback(LoopbackListener* l) {
  if (!l) return;
  g_socket_service_stop(l->service);
  g_socket_listener_close(G_SOCKET_LISTENER(l->service));
  // Disconnected while our reference still keeps the server alive; a server that outlives the
  // listener then no longer calls on_finished.
  g_signal_handler_disconnect(l->server, l->finished_id);
  g_object_unref(l->service);
  g_object_unref(l->server);
  delete l;
}

// The socket stays owned by the connection, so callers must not unref it.
GSocket* message_socket(SoupServerMessage* msg) {
  PeerInput* p = peer_of(msg);
  return p ? g_socket_connection_get_socket(p->conn) : nullptr;
}

void connection_upgraded(SoupServerMessage* msg) {
  if (PeerInput* p = peer_of(msg)) p->upgraded = TRUE;
}

}  // namespace desktop::shell::headless
