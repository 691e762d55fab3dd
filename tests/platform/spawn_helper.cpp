// A child for the spawn tests. Modes:
//   argv            writes each argument as a 4-byte length and its bytes
//   report          writes its working folder and environment, one per line
//   fork            tries fork, a spawned shell and a thread; writes the outcomes
//   spawn-and-park  starts `sleep` confined through the spawn layer, writes its
//                   pid and waits to be killed
//   host PROGRAM NAME=VALUE...
//                   starts PROGRAM through the spawn layer with children
//                   allowed and that environment, writes its own pid and the
//                   child's, and waits to be killed
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/spawn.h"

extern char** environ;

namespace {

void put(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "argv") {
    for (int i = 2; i < argc; ++i) {
      std::uint32_t n = static_cast<std::uint32_t>(std::strlen(argv[i]));
      fwrite(&n, sizeof n, 1, stdout);
      fwrite(argv[i], 1, n, stdout);
    }
    return 0;
  }
  if (mode == "report") {
    char cwd[4096];
    put(std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n");
    for (char** e = environ; *e; ++e) put(std::string(*e) + "\n");
    return 0;
  }
  if (mode == "fork") {
    pid_t p = fork();
    if (p == 0) _exit(0);
    int fork_errno = p < 0 ? errno : 0;
    if (p > 0) waitpid(p, nullptr, 0);
    pid_t sp = 0;
    char sh[] = "/bin/true";
    char* args[] = {sh, nullptr};
    int spawn_rc = posix_spawn(&sp, sh, nullptr, nullptr, args, environ);
    if (spawn_rc == 0) waitpid(sp, nullptr, 0);
    bool thread_ran = false;
    std::thread([&] { thread_ran = true; }).join();
    put("fork=" + std::to_string(fork_errno) + " spawn=" + std::to_string(spawn_rc) +
        " thread=" + (thread_ran ? "yes" : "no") + "\n");
    return 0;
  }
  if (mode == "spawn-and-park") {
    desktop::platform::SpawnRequest req;
    req.program = "/bin/sleep";
    req.args = {"1000"};
    req.cwd = "/";
    req.stdin_mode = desktop::platform::SpawnRequest::Stdin::Null;
    req.children = desktop::platform::SpawnRequest::Children::Refused;
    auto r = desktop::platform::spawn_process(req);
    auto* child = std::get_if<desktop::platform::Child>(&r);
    if (!child) return 3;
    put(std::to_string(child->pid()) + "\n");
    fflush(stdout);
    for (;;) pause();
  }
  if (mode == "host" && argc >= 3) {
    desktop::platform::SpawnRequest req;
    req.program = argv[2];
    for (int i = 3; i < argc; ++i) req.env.emplace_back(argv[i]);
    req.cwd = "/";
    req.stdin_mode = desktop::platform::SpawnRequest::Stdin::Null;
    auto r = desktop::platform::spawn_process(req);
    auto* child = std::get_if<desktop::platform::Child>(&r);
    if (!child) return 3;
    put(std::to_string(getpid()) + " " + std::to_string(child->pid()) + "\n");
    fflush(stdout);
    for (;;) pause();
  }
  return 2;
}
