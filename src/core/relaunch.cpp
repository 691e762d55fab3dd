/*
 * Keeps a small marker file holding a time in milliseconds, by which one run tells the next to
 * start in the background. Setting writes or removes it; consuming reads it, deletes it and
 * accepts it if recent enough. Without a marker path, setting succeeds without effect and
 * consuming answers false.
 */
#include "core/relaunch.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/unicode.h"
#include "core/error.h"
#include "platform/known_folders.h"

namespace desktop::core::relaunch {
namespace fs = std::filesystem;

std::optional<fs::path> background_relaunch_marker_path() {
  auto dir = platform::known_folders().app_roaming();
  if (!dir) return std::nullopt;
  return *dir / "background-relaunch";
}

std::uint64_t now_unix_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status set_background_relaunch(const std::optional<fs::path>& marker, bool background, std::uint64_t now_ms) {
  if (!marker) return {};
  if (!background) {
    std::error_code ec;
    fs::remove(*marker, ec);  // a missing file is fine
    return {};
  }
  std::error_code ec;
  fs::create_directories(marker->parent_path(), ec);
  if (ec) return err(os_error_text(ec));
  std::ofstream out(*marker, std::ios::binary | std::ios::trunc);
  if (!out) return err(last_os_error());
  out << now_ms;
  // Buffered output may fail only when flushed, so the stream is closed before the last check.
  out.close();
  if (!out) return err(last_os_error());
  return {};
}

std::optional<std::uint64_t> parse_marker_time(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 passes, but a final 6 is refused
    // because the prefix exceeds (UINT64_MAX - 6) / 10.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool consume_relaunch_marker(const std::optional<fs::path>& marker, std::uint64_t now_ms) {
  if (!marker) return false;
  std::error_code type_ec;
  if (!fs::is_regular_file(*marker, type_ec)) return false;  // missing, or not something to read
  std::string text;
  {
    std::ifstream in(*marker, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    text = ss.str();
  }
  if (!unicode::is_valid_utf8(text)) return false;
  std::error_code ec;
  // Removed before parsing, so a marker with an unreadable number is used up too.
  fs::remove(*marker, ec);
  auto t = parse_marker_time(unicode::trim(text));
  if (!t) return false;
  // The first comparison rejects future times and keeps the unsigned subtraction from wrapping.
  return *t <= now_ms && now_ms - *t <= kFreshMs;
}

}  // namespace desktop::core::relaunch
