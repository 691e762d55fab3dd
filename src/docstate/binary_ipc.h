// Byte-carrying commands: the request frame (u32 LE meta length, JSON meta,
// raw payload), the meta records, and the two binary answer layouts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/dispatch.h"

namespace desktop::docstate::binary_ipc {

struct WriteBinaryMeta {
  std::string rel_path;
  std::optional<std::uint64_t> expected_epoch;
};

struct AppendUpdateMeta {
  std::string doc_id;
  std::optional<std::uint64_t> expected_epoch;
};

struct SaveSnapshotMeta {
  std::string doc_id;
  std::uint64_t snapshot_len = 0;
  std::optional<std::int64_t> up_to;
  std::optional<std::uint64_t> expected_epoch;
};

struct SaveVectorsMeta {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  std::optional<std::uint64_t> expected_epoch;
};

struct BootstrapEntryMeta {
  std::string doc_id;
  std::string rel_path;
  std::uint64_t content_len = 0;
  std::uint64_t snapshot_len = 0;
  std::uint64_t state_vector_len = 0;
};

struct BootstrapBatchMeta {
  std::vector<BootstrapEntryMeta> entries;
  std::optional<std::uint64_t> expected_epoch;
};

template <class Meta>
struct Frame {
  Meta meta;
  // A view into the request body (or into `owned` for a JSON body).
  std::span<const std::uint8_t> payload;
  std::vector<std::uint8_t> owned;
};

// Splits a request body (raw bytes, or a JSON array of byte values) and reads
// the meta record. Errors: "binary ipc: bad json payload: {reason}",
// "binary ipc: truncated frame", "binary ipc: meta length past end of frame",
// or the meta reader's message + " at line {l} column {c}".
template <class Meta>
Result<Frame<Meta>> parse_binary_ipc_frame(const Payload& body);

// The meta reader alone, for a meta text.
template <class Meta>
Result<Meta> read_meta(std::string_view text);

struct DocState {
  std::optional<std::vector<std::uint8_t>> snapshot;
  std::vector<std::vector<std::uint8_t>> updates;  // ascending update id
  std::optional<std::int64_t> last_id;
};

using ByteView = std::span<const std::uint8_t>;

// Both refuse an item (or count) of 4 GiB or more: it has no 32-bit length.
// Lengths are checked before any byte is copied.
Result<std::vector<std::uint8_t>> encode_yjs_state_frame(const DocState& state);
Result<std::vector<std::uint8_t>> encode_yjs_state_views(std::optional<ByteView> snapshot,
                                                         std::span<const ByteView> updates,
                                                         std::optional<std::int64_t> last_id);
Result<std::vector<std::uint8_t>> encode_state_vectors_frame(
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries);
Result<std::vector<std::uint8_t>> encode_state_vector_views(
    std::span<const std::pair<std::string_view, ByteView>> entries);

}  // namespace desktop::docstate::binary_ipc
