// Short failure messages: extracted texts can be half a megabyte.
#pragma once

#include <ostream>

#include "extract/extract.h"

namespace desktop::extract {

inline void PrintTo(const Extracted& e, std::ostream* os) {
  *os << '{' << text_status_name(e.status) << ", " << e.text.size() << " bytes: \"" << e.text.substr(0, 80)
      << (e.text.size() > 80 ? "…" : "") << "\"}";
}

}  // namespace desktop::extract
