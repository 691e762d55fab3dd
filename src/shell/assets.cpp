/*
 * Holds the compressed front-end files in a vector sorted by path and hands them out decompressed.
 * A request first goes through asset_path_for_url, which turns the URL into a table path or
 * refuses it; find then locates the entry by binary search and read expands it. Nothing is cached,
 * so each read decompresses anew. The table does not change after construction, so lookups from
 * several threads need no lock.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"

namespace desktop::shell {

// The entries are views and raw pointers, so the path text and the compressed bytes must outlive
// the table. Sorting here is what makes the binary search in find valid, whatever order the caller
// used.
EmbeddedAssetTable::EmbeddedAssetTable(std::vector<AssetEntry> entries, std::vector<std::string> global_script_hashes,
                                       std::map<std::string, std::vector<std::string>, std::less<>> inline_hashes)
    : entries_(std::move(entries)), global_(std::move(global_script_hashes)), inline_(std::move(inline_hashes)) {
  std::sort(entries_.begin(), entries_.end(), [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
}

const AssetEntry* EmbeddedAssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // The search gives the first path not below the wanted one: with "/a.js" and "/c.js" stored,
  // "/b.js" lands on "/c.js". Hence the equality test.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

Result<std::vector<std::uint8_t>> EmbeddedAssetTable::read(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return err("asset not found: " + std::string(path));
  return brotli_decompress({e->data, e->size});
}

// A null result means the page is not listed; a listed page without inline scripts can still give
// an empty vector.
const std::vector<std::string>* EmbeddedAssetTable::inline_script_hashes(std::string_view html_path) const {
  auto it = inline_.find(html_path);
  return it == inline_.end() ? nullptr : &it->second;
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return err("brotli: out of memory");
  std::vector<std::uint8_t> out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::uint8_t buf[64 * 1024];
  BrotliDecoderResult r;
  // All the input is on offer from the start, so only a full output buffer is a reason to go on. A
  // file of 150000 bytes comes out as 65536, 65536 and 18928. A truncated or empty stream asks for
  // more input, which ends the loop and counts as corrupt below.
  do {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream also mean a broken entry.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return err("brotli: corrupt asset stream");
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // The dot is looked for only after the last slash, so "/v1.2/readme" has no extension, while
  // "/fonts/a.WOFF2" gives "woff2". The returned view points at a string literal and never
  // expires.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = unicode::to_lower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
      {"xml", "application/xml"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

namespace {

}  // namespace

std::optional<std::string> asset_path_for_url(std::string_view url_path) {
  // The cut comes before decoding, so an escaped question mark stays part of the name: "/a%3Fb"
  // becomes "/a?b".
  auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c != '%') {
      decoded += c;
      continue;
    }
    // Two digits must follow the percent sign. "/a%4" has length 4 with the sign at 2, so 2 + 2 >=
    // 4 refuses it; in "/%41" the digits give 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= url_path.size()) return std::nullopt;
    int hi = hex_value(url_path[i + 1]), lo = hex_value(url_path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded == "/") return std::string("/index.html");
  // The checks from here on look at the decoded text, so an escaped dot, slash or backslash is
  // judged like a plain one. Decoding happens once only: "%252e" ends as the literal text "%2e".
  if (!unicode::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos)
    return std::nullopt;
  // Segments: no empty, "." or ".." ones.
  std::size_t start = 1;
  // The bound includes the length itself so that a trailing slash shows up as an empty segment.
  // For "/docs/" the second round starts at 6, equal to the length, and refuses it; for "/docs"
  // the start is already past the end.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return decoded;
}

}  // namespace desktop::shell
