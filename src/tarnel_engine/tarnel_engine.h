// The agent runtime engine: runs of the runtime program shipped beside the
// application, supervised, with the runtime's requests relayed to the page
// that started the run and its answers relayed back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/dispatch.h"

namespace desktop::platform {
class Shell;
}

namespace desktop::tarnel_engine {

// Timing of a run; tests shorten them.
struct EngineLimits {
  std::chrono::milliseconds tick{50};          // supervisor checks and stop polls
  std::chrono::milliseconds stop_grace{10'000};  // a stopped runtime may take this long to exit
  // A runtime that sent its end may take this long to exit, and the output
  // reader this long to finish once the process is gone.
  std::chrono::milliseconds end_grace{2'000};
  std::chrono::seconds longest_run{21'600};
  std::chrono::milliseconds stop_wait{13'000};  // how long a stop waits for the end
};

using EngineClock = std::function<std::chrono::steady_clock::time_point()>;

// How a run ended, as its supervisor leaves it.
struct RunEnd {
  std::string run_id;
  bool finished = false;  // the runtime's own terminal frame was relayed
  bool failed = false;
  bool stopped = false;
};

struct EngineSettings {
  EngineLimits limits;
  EngineClock clock;  // the steady clock when empty
  // The folder holding `orla-vxm-runtime` and `tarnel/engine.mjs` (the
  // executable's folder, which is also the resource folder); the running
  // executable's folder when empty.
  std::filesystem::path app_folder;
  // Told once a run has left the table (tests wait on it).
  std::function<void(const RunEnd&)> on_run_ended;
  // Keep one runtime process started ahead for the next run.
  bool spare = true;
};

inline constexpr const char* kProgramName = "orla-vxm-runtime";
inline constexpr const char* kScriptPath = "tarnel/engine.mjs";
inline constexpr const char* kEventName = "tarnel-engine-event";

// The page that started a run, as the run reaches it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event payload; fails once the page is gone.
  virtual Status deliver(const Json& payload) = 0;
  // Whether the page is still there (asked on every supervisor tick).
  virtual bool reachable() const = 0;
};
using EngineEventSink = std::shared_ptr<EventSink>;

// Events go only to the app's own page in the web view `label`; a host that
// reports that page gone makes the sink fail.
EngineEventSink make_engine_event_sink(platform::Shell* shell, std::string label);

struct EngineOptions {
  std::string run_id;
  std::string profile_id;
  std::string model;
  std::string content;
  Json messages = Json::array();
  bool has_project = false;
  bool terminal = false;
};

// Exactly the seven keys; the error is the decoder's reason ("missing field
// `model`", "unknown field `x`, expected one of …", "invalid type: …").
Result<EngineOptions> decode_engine_options(const Json& v);
// The options as the start frame and the size check carry them.
Json engine_options_json(const EngineOptions& o);
Status validate_engine_options(const EngineOptions& o, std::string_view run_id);

struct RuntimeFiles {
  std::string program;
  std::string script;
};

// An absolute path on a local file system, as valid UTF-8.
Result<std::string> check_local_runtime_path(const std::filesystem::path& p);
// Valid UTF-8 without control characters, '*' or ',' (the permission list
// of the runtime's command line would read them as its own syntax).
Result<std::string> check_runtime_path(std::string_view p);
// File systems whose files live on another machine (statfs magic numbers).
bool is_network_file_system(long fs_magic);

struct EngineCore;

class Engine {
 public:
  explicit Engine(EngineSettings settings = {});

  Result<RuntimeFiles> resolve_runtime_files() const;
  Status start(const std::string& run_id, const EngineOptions& options, const RuntimeFiles& files,
               EngineEventSink sink);
  Status reply(const std::string& run_id, const std::string& request_id, bool ok, std::optional<Json> value,
               std::optional<std::string> error);
  // true once the run has ended, false for no such run.
  Result<bool> stop(const std::string& run_id);

  bool has_run(const std::string& run_id) const;
  std::size_t run_count() const;

 private:
  std::shared_ptr<EngineCore> core_;
};

// The process's engine, made on first use.
Engine& process_engine();

void register_commands(CommandTable& t);

}  // namespace desktop::tarnel_engine
