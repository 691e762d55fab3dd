// The shared record of one run and the pieces its tasks share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "tarnel_engine/tarnel_engine.h"
#include "tarnel_engine/wire.h"

namespace desktop::tarnel_engine {

namespace text {
inline constexpr const char* kAppFolderMissing = "App-Verzeichnis fehlt";
inline constexpr const char* kRuntimeMissing = "Die gebündelte DeepSeek-Laufzeit fehlt";
inline constexpr const char* kRuntimeInvalid = "Ungültige gebündelte DeepSeek-Laufzeit";
inline constexpr const char* kBadLocalPath = "Ungültiger Windows-Laufzeitpfad";
inline constexpr const char* kNotLocal = "Die Windows-Laufzeit benötigt ein lokales Laufwerk";
inline constexpr const char* kBadPath = "Ungültiger Laufzeitpfad";
inline constexpr const char* kPathPlaceholder = "Laufzeitpfad enthält Berechtigungsplatzhalter";
inline constexpr const char* kBadInput = "Ungültige Eingabe für die DeepSeek-Laufzeit";
inline constexpr const char* kBusy = "DeepSeek-Lauf ist bereits aktiv oder das Laufzeitlimit ist erreicht";
inline constexpr const char* kNoRuntimeFolder = "Laufzeitverzeichnis fehlt";
inline constexpr const char* kStartFailed = "Die DeepSeek-Laufzeit konnte nicht gestartet werden";
inline constexpr const char* kJobCreate = "Windows-Laufzeitbegrenzung konnte nicht erstellt werden";
inline constexpr const char* kNoProcess = "Windows-Laufzeitprozess fehlt";
inline constexpr const char* kJobApply = "Windows-Laufzeitbegrenzung konnte nicht angewendet werden";
inline constexpr const char* kNoStdin = "Laufzeit-Eingabe fehlt";
inline constexpr const char* kNoStdout = "Laufzeit-Ausgabe fehlt";
inline constexpr const char* kNoStderr = "Laufzeit-Diagnose fehlt";

inline constexpr const char* kRequestAfterStop = "Der DeepSeek-Lauf wurde angehalten";
inline constexpr const char* kBadRequestId = "Ungültige oder wiederholte DeepSeek-Adapterkennung";
inline constexpr const char* kPageGone = "DeepSeek-Laufzeitfenster ist nicht mehr erreichbar";
inline constexpr const char* kBadReply = "Ungültige DeepSeek-Adapterantwort";
inline constexpr const char* kRunGone = "DeepSeek-Lauf ist nicht mehr aktiv";
inline constexpr const char* kRunFinished = "DeepSeek-Lauf ist abgeschlossen";
inline constexpr const char* kRequestGone = "DeepSeek-Adapterkennung ist nicht mehr aktiv";
inline constexpr const char* kReplyAfterStop = "DeepSeek-Lauf wurde angehalten";
inline constexpr const char* kQueueRefused = "DeepSeek-Laufzeit nimmt keine Antwort mehr an";

inline constexpr const char* kIncomplete = "Unvollständige DeepSeek-Ausgabe";
inline constexpr const char* kNoEnd = "DeepSeek-Lauf hat keinen Abschluss geliefert";
inline constexpr const char* kOutputCap = "DeepSeek-Lauf überschreitet das Ausgabelimit";

inline constexpr const char* kEndStopped = "Lauf angehalten. Bereits gespeicherte Nachrichten bleiben erhalten.";
inline constexpr const char* kEndUnexpected =
    "Die DeepSeek-Laufzeit wurde unerwartet beendet. Bereits gespeicherte Nachrichten bleiben erhalten.";
inline constexpr const char* kStopTimedOut = "DeepSeek-Laufzeit konnte nicht rechtzeitig beendet werden";
}  // namespace text

inline constexpr std::size_t kMaxRunning = 4;
inline constexpr std::size_t kQueueLines = 32;
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxSeen = 256;
inline constexpr std::uint64_t kMaxOutput = 128ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxDiagnostics = 128 * 1024;

// Encoded lines for the runtime's standard input: many producers that never
// wait, one consumer. Closed once the consumer is gone.
class InputQueue {
 public:
  // false when full or closed; the line is dropped then.
  bool try_push(std::string line);
  // The next line, or nothing once `cancel` is raised (wake it with interrupt()).
  std::optional<std::string> pop(const platform::Canceller& cancel);
  void interrupt();
  void close();
  std::size_t size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

struct RequestBook {
  std::set<std::string> seen_ids;
  std::map<std::string, std::string> pending;  // request id → operation
  bool save_after_stop = false;
};

struct EngineRun {
  std::string run_id;
  std::string nonce;
  std::shared_ptr<InputQueue> input = std::make_shared<InputQueue>();
  std::mutex requests_mu;
  RequestBook requests;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
};

// A runtime process started ahead of need with a run's exact command line,
// blocked on its standard input until a start frame comes: a turn then does
// not wait for Node to boot. `key` is everything the process was started
// from, the script's identity included, so a changed script is never served.
struct SpareRuntime {
  std::vector<std::string> key;
  platform::Child child;
};

struct EngineCore {
  EngineSettings settings;
  mutable std::mutex runs_mu;
  std::map<std::string, std::shared_ptr<EngineRun>> runs;
  std::mutex spare_mu;
  std::unique_ptr<SpareRuntime> spare;

  std::chrono::steady_clock::time_point now() const {
    return settings.clock ? settings.clock() : std::chrono::steady_clock::now();
  }
};

// Enters an accepted "request" frame into the run's book.
Status accept_engine_request(EngineRun& run, const RuntimeFrame& frame);

// The front end's answer to a pending request, queued as a reply frame.
Status reply_to_engine_request(EngineCore& core, const std::string& run_id, const std::string& request_id, bool ok,
                               std::optional<Json> value, std::optional<std::string> error);

// Marks the run stopped, queues one cancel frame and waits for its end.
Result<bool> stop_engine_run(EngineCore& core, const std::string& run_id);

// What the supervisor owns for the life of a run.
struct SupervisedRun {
  std::shared_ptr<EngineCore> core;
  std::shared_ptr<EngineRun> run;
  platform::Child child;
  std::string start_line;
  platform::UniqueFd in, out, err;
  EngineEventSink sink;
};

// Starts the supervisor on a thread of its own; it ends the run and removes
// it from the table.
void start_supervisor(SupervisedRun s);

}  // namespace desktop::tarnel_engine
