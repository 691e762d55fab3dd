// Any bytes through the paragraph, shared-string and worksheet readers.
#include <cstdint>
#include <string_view>

#include "extract/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::extract;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)xml_paragraph_text(xml);
  auto table = read_shared_strings(xml);
  (void)worksheet_text(xml, table);
  return 0;
}
