// What a command-line agent prints: its output lines with the failure
// record, its login status and its version line. The first byte picks the
// reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_runner/agent_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  using namespace desktop::agent_runner;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (auto event = interpret_agent_output(text)) (void)json_dump(*event);
      StrictJsonOptions opts;
      opts.reject_duplicate_keys = false;
      if (auto v = parse_json_strict(text, opts)) (void)parse_cli_result(*v);
      break;
    }
    case 1:
      (void)parse_login_status(AgentKind::Claude, true, text);
      (void)parse_login_status(AgentKind::Codex, true, text);
      break;
    default:
      if (auto line = version_line(text)) {
        if (line->size() > 100 || line->find('\n') != std::string::npos) std::abort();
        (void)codex_version_supported(*line);
      }
      (void)codex_version_supported(text);
  }
  return 0;
}
