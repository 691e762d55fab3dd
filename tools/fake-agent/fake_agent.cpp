// A stand-in for an installed command-line agent, for tests only. It is
// copied under an agent's command name; FAKE_AGENT_SCENARIO names a JSON file
// mapping each invocation ("--version", "auth status", "login status",
// "--help", "exec --help", otherwise "run") to what it does:
//   {"wait_for": path, "stdout": text, "stdout_file": path, "stderr": text,
//    "lines": [text], "chatty": N, "children": bool, "hang": bool, "exit": N}
// A missing entry exits with 1. Entries may sit under a member named by the
// copy's full path, or after the command ("claude", "codex"). FAKE_AGENT_RECORD names a folder where it
// appends each invocation (key, argv, cwd) to `invocations` and, for a run,
// keeps its standard input in `stdin`; `children` lists helper pids (in its
// group, in a session of its own, in a group of its own).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

// A helper that outlives nothing on its own: in our group, in a group of its
// own, or in a session of its own.
enum class Away { None, Group, Session };
pid_t start_helper(Away away) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (away == Away::Group) ::setpgid(0, 0);
  if (away == Away::Session) ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string key;
  for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
  static const char* kProbes[] = {"--version", "auth status", "login status", "--help", "exec --help"};
  bool probe = false;
  for (const char* p : kProbes) probe = probe || key == p;
  if (!probe) key = "run";

  const std::string record = env("FAKE_AGENT_RECORD");
  char cwd[4096] = {0};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  if (!record.empty()) {
    json inv = {{"key", key}, {"argv", args}, {"cwd", cwd}, {"path", env("PATH")}, {"pid", ::getpid()}};
    std::ofstream(record + "/invocations", std::ios::app) << inv.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  json scenario = json::parse(slurp(env("FAKE_AGENT_SCENARIO")), nullptr, false);
  // A member named after the command holds that command's own entries.
  const std::string name = argc > 0 ? std::string(argv[0]).substr(std::string(argv[0]).rfind('/') + 1) : "";
  const std::string self = argc > 0 ? argv[0] : "";
  if (scenario.is_object() && scenario.contains(self) && scenario[self].is_object()) {
    scenario = scenario[self];
  } else if (scenario.is_object() && scenario.contains(name) && scenario[name].is_object()) {
    scenario = scenario[name];
  }
  if (!scenario.is_object() || !scenario.contains(key)) return 1;
  const json& act = scenario[key];

  if (key == "run") {
    std::string input;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      input.append(buf, static_cast<std::size_t>(n));
    }
    if (!record.empty()) std::ofstream(record + "/stdin", std::ios::binary) << input;
  }
  if (act.contains("wait_for")) {
    const std::string path = act["wait_for"];
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (act.value("children", false)) {
    pid_t a = start_helper(Away::None), b = start_helper(Away::Session), c = start_helper(Away::Group);
    if (!record.empty()) std::ofstream(record + "/children") << a << "\n" << b << "\n" << c << "\n";
  }
  if (act.contains("stdout")) write_all(1, act["stdout"].get<std::string>());
  if (act.contains("stdout_file")) write_all(1, slurp(act["stdout_file"]));
  if (act.contains("stderr")) write_all(2, act["stderr"].get<std::string>());
  if (act.contains("lines"))
    for (const auto& l : act["lines"]) write_all(1, l.get<std::string>() + "\n");
  if (act.contains("chatty")) {
    const long n = act["chatty"];
    const std::string line =
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"working on it"}]}})" "\n";
    for (long i = 0; i < n; ++i) write_all(1, line);
  }
  if (act.value("hang", false)) sleep_forever();
  return act.value("exit", 0);
}
