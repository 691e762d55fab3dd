// The URL parser, its host parser and the HTTP client's reading of what a
// server sends: response head lines, header look-up, capped bodies and URL
// checks. The first byte picks the reader. A parsed URL's href parses again
// to the same href; a parsed host parses again to itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/http_client.h"
#include "base/unicode.h"
#include "base/url.h"

using namespace desktop;

namespace {

void one_url(std::string_view text, bool with_base) {
  static const url::Url base = *url::parse("https://user@example.org:8443/a/b/c?q=1#f");
  auto u = url::parse(text, with_base ? &base : nullptr);
  if (!u) return;
  const std::string href = u->href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)u->origin();
  (void)u->host_and_port();
}

void head_lines(std::string_view text) {
  http::ResponseHead head;
  http::Headers pending;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    if (http::read_head_line(line, pending) == http::HeadLine::End) head.headers = pending;
  }
  for (const auto& [k, v] : head.headers) {
    if (k.empty() || !head.header(k)) std::abort();
  }
  (void)head.header("content-length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      one_url(text, data[0] & 4);
      break;
    case 1:
      for (bool opaque : {false, true}) {
        url::HostKind kind{};
        if (auto host = url::parse_host(text, opaque, &kind)) {
          auto again = url::parse_host(*host, opaque);
          if (!again || *again != *host) std::abort();
        }
      }
      break;
    case 2:
      head_lines(text);
      break;
    default: {
      (void)http::check_http_url(text);
      (void)http::url_origin(text);
      http::CappedBody body;
      body.max = 1 + data[0] % 64;
      body.add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (body.bytes.size() > body.max || body.text().size() > body.max) std::abort();
      const std::string_view p = http::utf8_prefix(text, data[0]);
      if (p.size() > data[0] || (unicode::is_valid_utf8(text) && !unicode::is_valid_utf8(p))) std::abort();
    }
  }
  return 0;
}
