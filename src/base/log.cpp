#include "base/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>

namespace desktop::log {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool stdout_added = false;
  bool file_added = false;
};

Registry& reg() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

void init(const std::filesystem::path* log_dir) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (!r.stdout_added) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    r.dist->add_sink(out);
    r.stdout_added = true;
  }
  if (log_dir && !r.file_added) {
    std::error_code ec;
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
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void attach_sink(std::shared_ptr<spdlog::sinks::sink> sink) { reg().dist->add_sink(std::move(sink)); }
void detach_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { reg().dist->remove_sink(sink); }

std::vector<Record> CaptureSink::records() {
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

void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back(Record{msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                            std::string(msg.payload.begin(), msg.payload.end())});
}

}  // namespace desktop::log
