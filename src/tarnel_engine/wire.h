// The runtime's line protocol: the checks every line from the runtime passes,
// the encoder of the frames we write, and the event built from each accepted
// frame. Frames are held in a key-sorted JSON value, since every frame and
// event carries its keys in ascending byte order at every level.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace desktop::tarnel_engine {

// Objects ordered by key (bytes), so encoding is sorted at every level.
using SortedJson = nlohmann::json;

inline constexpr std::size_t kMaxLine = 8 * 1024 * 1024;  // with its line feed
inline constexpr std::size_t kMaxFailedText = 4096;
inline constexpr std::size_t kMaxDepth = 127;  // the frame object is the first level

namespace text {
inline constexpr const char* kLineTooLong = "DeepSeek-Ausgabe überschreitet das Limit";
inline constexpr const char* kBadProtocol = "Ungültiges DeepSeek-Laufzeitprotokoll";
inline constexpr const char* kNotThisRun = "DeepSeek-Ausgabe gehört nicht zu diesem Lauf";
inline constexpr const char* kUnknownOutput = "Unbekannte DeepSeek-Ausgabe";
inline constexpr const char* kUnknownRequest = "Unbekannte DeepSeek-Adapteranfrage";
inline constexpr const char* kStrayFields = "Ungültige DeepSeek-Adapterfelder";
inline constexpr const char* kFrameTooLong = "DeepSeek-Adapterantwort überschreitet das Limit";
}  // namespace text

struct RuntimeFrame {
  std::string nonce;
  std::string run_id;
  std::string kind;
  std::optional<std::string> request_id;  // "request" only
  std::optional<std::string> operation;   // "request" only
  SortedJson payload;

  bool terminal() const { return kind == "finished" || kind == "failed"; }
};

// Checks one line from the runtime (its line feed may be attached). Pure.
Result<RuntimeFrame> parse_runtime_frame(std::string_view line, std::string_view run_id, std::string_view nonce);

// Sets the frame's `nonce`, encodes it compactly with sorted keys and adds
// the line feed.
Result<std::string> write_engine_frame(std::string_view nonce, SortedJson frame);

// The event payload of an accepted frame: `kind`, `operation` and
// `requestId` (requests only), `payload`, `runId`; keys sorted at every level.
// The nonce never leaves the back end.
Json serialize_engine_request_envelope(RuntimeFrame frame);

// A key-sorted value as the insertion-ordered type, in linear time.
Json to_ordered(const SortedJson& v);

}  // namespace desktop::tarnel_engine
