// The headless host: the back end and the front end's assets on a loopback
// HTTP + WebSocket server, for tests and for an ordinary browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "shell/bridge.h"

namespace desktop::shell::headless {

// Runs the whole program on the headless host; returns the exit status.
int run_headless(int argc, char** argv);

// A command the page sends on its event socket: "{id} {command}\n{body}",
// the command percent-encoded as in an /ipc/ path; nullopt when malformed.
struct SocketCallHead {
  std::uint32_t id = 0;
  std::string_view command;
  std::string_view body;
};
std::optional<SocketCallHead> socket_call_head(std::string_view frame);

// Its answer, one binary frame: id (u32), channel messages sent before it
// (u32), HTTP-like status (u16), body kind (u8: 0 JSON, 1 bytes, 2 text),
// all little-endian, then the body.
inline constexpr std::size_t kSocketAnswerHead = 11;
Bytes socket_answer(std::uint32_t id, const BridgeResponse& r);

}  // namespace desktop::shell::headless
