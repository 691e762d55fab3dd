// Archives of any shape through every archive class. A fault contained by
// the extraction's boundary is still a bug here: its log line aborts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "extract/extract.h"

namespace {

// Each input runs through extract_text under four extensions, then is opened directly as an
// archive whose entries are read by index and by name. The sink sits in the program's log and
// turns a reported panic into an abort.
class AbortOnFault final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).find("panicked") != std::string_view::npos) std::abort();
  }
  void flush_() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initialiser runs once per process; attaching on each call would add another sink
  // for every input.
  static const bool attached = [] {
    desktop::log::attach_sink(std::make_shared<AbortOnFault>());
    return true;
  }();
  (void)attached;
  using namespace desktop::extract;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (std::string_view ext : {"zip", "docx", "xlsx", "pptx"}) {
    auto r = extract_text("fuzz", ext, bytes);
    // Text may come only with an Ok status.
    if (r.status != TextStatus::Ok && !r.text.empty()) std::abort();
  }
  auto opened = open_zip_archive(bytes);
  if (auto* zip = std::get_if<ZipArchive>(&opened)) {
    const auto& entries = zip->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto member = zip->read_bytes(i, kMemberReadLimit);
      // A failed read is accepted, but a successful one must match the listed size.
      if (member && member->size() != entries[i].size) std::abort();
      (void)read_zip_member(*zip, entries[i].name);
    }
  }
  return 0;
}
