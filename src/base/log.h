// One log for the whole process: level Info, standard output plus the rotating
// file `pelmar.log`. Targets are module paths such as `desktop_lib::index`;
// messages begin with their bracketed area tag.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::log {

inline constexpr const char* kLib = "desktop_lib";
inline constexpr const char* kCommands = "desktop_lib::commands";
inline constexpr const char* kIndex = "desktop_lib::index";
inline constexpr const char* kError = "desktop_lib::error";
inline constexpr std::size_t kFileLimit = 2'000'000;
// Longer messages are cut (ending in "…") before any sink sees them, so one
// record can never carry the file past its limit.
inline constexpr std::size_t kRecordLimit = 8192;

// `text` cut in its middle to at most `max` bytes, the cut marked with "…"
// and never inside a UTF-8 sequence. For paths and other texts that come
// from outside.
std::string shorten(std::string_view text, std::size_t max = 512);

// Installs the process sinks: stdout and, when `log_dir` is given, the file
// `pelmar.log` in it (created as needed). Safe to call more than once.
void init(const std::filesystem::path* log_dir);

// The logger of one target; all share the same sinks and level.
std::shared_ptr<spdlog::logger> get(std::string_view target);

template <class... A>
void info(std::string_view target, spdlog::format_string_t<A...> f, A&&... a) {
  get(target)->info(f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, spdlog::format_string_t<A...> f, A&&... a) {
  get(target)->warn(f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, spdlog::format_string_t<A...> f, A&&... a) {
  get(target)->error(f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, spdlog::format_string_t<A...> f, A&&... a) {
  get(target)->debug(f, std::forward<A>(a)...);
}

struct Record {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Keeps records in memory; tests attach one to see what was logged.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> records();
  void clear();
  // True when a record at `level` under `target` has exactly `message`.
  bool has(spdlog::level::level_enum level, std::string_view target, std::string_view message);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace desktop::log
