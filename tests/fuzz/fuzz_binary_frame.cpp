// The binary command frames: the splitter and each meta reader on arbitrary
// bytes (the first byte picks the record), then the batch cutters on what
// they accept. Payloads are views into the frame and cuts into the payload.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "docstate/binary_ipc.h"
#include "docstate/docstate.h"

namespace {

using namespace desktop;
using namespace desktop::docstate::binary_ipc;

// Byte 0 modulo 10 picks a record type and a route. Values 0 to 4 go to split, which parses a
// whole frame and, for two record types, also cuts its payload; 5 to 9 go to meta, which reads the
// remaining bytes as the metadata text alone. A refusal with a reason is a normal result, while a
// broken promise aborts so that the fuzzer keeps the input.
template <class Meta>
void split(std::span<const std::uint8_t> bytes) {
  const Payload body(Bytes(bytes.begin(), bytes.end()));
  auto frame = parse_binary_ipc_frame<Meta>(body);
  if (!frame) {
    if (frame.error().empty()) std::abort();
    return;
  }
  const Bytes& raw = std::get<Bytes>(body);
  // The payload has to end exactly where the frame ends, so no trailing byte is lost.
  if (frame->payload.data() < raw.data() || frame->payload.data() + frame->payload.size() != raw.data() + raw.size())
    std::abort();
  if constexpr (std::is_same_v<Meta, BootstrapBatchMeta>) {
    auto cut = docstate::cut_bootstrap_entries(frame->meta, frame->payload);
    // The cutter may refuse, but an accepted cut gives one piece per entry: three entries, three
    // pieces.
    if (cut && cut->size() != frame->meta.entries.size()) std::abort();
  }
  if constexpr (std::is_same_v<Meta, SaveVectorsMeta>) {
    auto cut = docstate::cut_state_vectors(frame->meta, frame->payload);
    if (cut && cut->size() != frame->meta.entries.size()) std::abort();
  }
}

template <class Meta>
void meta(std::span<const std::uint8_t> bytes) {
  auto m = read_meta<Meta>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!m && m.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: split<WriteBinaryMeta>(rest); break;
    case 1: split<AppendUpdateMeta>(rest); break;
    case 2: split<SaveSnapshotMeta>(rest); break;
    case 3: split<SaveVectorsMeta>(rest); break;
    case 4: split<BootstrapBatchMeta>(rest); break;
    case 5: meta<WriteBinaryMeta>(rest); break;
    case 6: meta<AppendUpdateMeta>(rest); break;
    case 7: meta<SaveSnapshotMeta>(rest); break;
    case 8: meta<SaveVectorsMeta>(rest); break;
    default: meta<BootstrapBatchMeta>(rest); break;
  }
  return 0;
}
