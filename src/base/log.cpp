/*
 * Sends the messages of every logger through one shared sink, which cuts oversized ones and then
 * passes them to whichever outputs are attached. A logger is built the first time its target is
 * asked for, then cached, and it holds only the shared sink, so an output attached later also
 * serves loggers handed out earlier. The registry's mutex guards the logger cache and the two
 * flags that keep standard output and the file from being added twice. The capturing sink stores
 * its own copies of messages and shares the lock its base class holds while logging.
 */
#include "base/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>

namespace desktop::log {
namespace {

// The one sink every logger writes to: cuts long records, then hands them on.
class CappedSink final : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.payload.size() <= kRecordLimit) return spdlog::sinks::dist_sink_mt::sink_it_(msg);
    std::string cut = shorten(std::string_view(msg.payload.data(), msg.payload.size()), kRecordLimit);
    // The copy keeps level, time and logger name; its payload only points into `cut`, which must
    // therefore stay alive until the call below returns.
    spdlog::details::log_msg capped = msg;
    capped.payload = spdlog::string_view_t(cut.data(), cut.size());
    spdlog::sinks::dist_sink_mt::sink_it_(capped);
  }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<CappedSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool stdout_added = false;
  bool file_added = false;
};

Registry& reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

// Moves `i` back to the start of the UTF-8 sequence it points into.
std::size_t char_start(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

// With `max` 512 the ellipsis takes 3 bytes and leaves `keep` at 509: 255 for the head and 254 for
// the tail, 512 together. Where a cut would split a character, the head's end moves back and the
// tail's start moves forward, so adjusting can only shorten the result.
std::string shorten(std::string_view text, std::size_t max) {
  static constexpr std::string_view kEllipsis = "\u2026";
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max > kEllipsis.size() ? max - kEllipsis.size() : 0;
  std::size_t head = char_start(text, keep - keep / 2);
  std::size_t tail = text.size() - keep / 2;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  std::string out(text.substr(0, head));
  out += kEllipsis;
  out += text.substr(tail);
  return out;
}

void init(const std::filesystem::path* log_dir) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (!r.stdout_added) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    r.dist->add_sink(out);
    r.stdout_added = true;
  }
  // The flag is set only once the file is open, so a call without a directory, or one whose open
  // failed, leaves a later call free to add the file.
  if (log_dir && !r.file_added) {
    std::error_code ec;
    // Reports through `ec` instead of throwing; if the directory is still missing, opening the
    // file fails and the handler below reports that.
    std::filesystem::create_directories(*log_dir, ec);
    try {
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((*log_dir / "pelmar.log").string(),
                                                                         kFileLimit, 1);
      r.dist->add_sink(file);
      r.file_added = true;
    } catch (const spdlog::spdlog_ex& e) {
      // The file is optional; stdout keeps working.
      fprintf(stderr, "could not open the log file: %s\n", e.what());
    }
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = reg();
  // Held across both lookup and insertion, so two threads asking for a new target at once get the
  // same logger.
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  logger->set_level(spdlog::level::info);
  // Warnings and worse are flushed at once; lesser records may wait in the file's buffer.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) { reg().dist->add_sink(std::move(sink)); }
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { reg().dist->remove_sink(sink); }

std::vector<Record> CaptureSink::records() {
  // `mutex_` is the base sink's lock, held during each write, so the returned copy never shows a
  // half-added record.
  std::lock_guard lock(mutex_);
  return records_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

bool CaptureSink::has(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

// Runs with `mutex_` already held by the base class, so locking it here would deadlock. The
// message only views its text, hence the copies.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(Record{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
}

}  // namespace desktop::log
