// Attaches a capture sink to the process log for the life of the object.
#pragma once

#include <memory>

#include "base/log.h"

namespace desktop::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::CaptureSink>()) { log::attach_sink(sink_); }
  ~LogCapture() { log::detach_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  log::CaptureSink& operator*() { return *sink_; }
  log::CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
};

}  // namespace desktop::test
