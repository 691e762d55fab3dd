// What dashboards hand the back end: a dashboard link and the child view's
// bounds, the raw view path and its lease parameter, and the note query with
// its property filter. The first byte picks the reader. An accepted link is
// accepted again in its written form.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "dashboard/note_query.h"
#include "dashboard/view_scheme.h"
#include "dashboard_remote/dashboard_remote.h"

using namespace desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      using namespace desktop::dashboard_remote;
      const auto& providers = builtin_providers();
      if (auto link = parse_dashboard_link(text, providers)) {
        const std::string href = link->href();
        auto again = parse_dashboard_link(href, providers);
        if (!again || again->href() != href || !allow_dashboard_navigation(href, providers)) std::abort();
      }
      (void)allow_dashboard_navigation(text, providers);
      if (auto doc = parse_json_strict(text))
        if (auto b = read_bounds(*doc); b && valid_bounds(*b) && !(std::isfinite(b->x) && b->width >= 1)) std::abort();
      break;
    }
    case 1: {
      if (auto path = dashboard::decode_view_path(text); path && !unicode::is_valid_utf8(*path)) std::abort();
      (void)dashboard::find_lease_param(text);
      (void)dashboard::view_mime_type(text);
      break;
    }
    default: {
      auto doc = parse_json_strict(text);
      if (!doc) return 0;
      if (auto q = dashboard::read_note_query(*doc); q && q->property) (void)dashboard::property_value_param(q->property->value);
      if (auto f = dashboard::read_property_filter(*doc)) (void)dashboard::property_value_param(f->value);
    }
  }
  return 0;
}
