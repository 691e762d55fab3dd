// A sync run killed (SIGKILL) at every point it passes, then a clean run:
// no file is overwritten or lost, at most one temporary is left, and the
// clean run brings both sides to the same content.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "sync_fixture.h"
#include "tarnel_local/sync_resolve.h"

#ifndef SYNC_RUN_CHILD
#error "SYNC_RUN_CHILD must name the child program"
#endif

namespace desktop::test {
namespace {

using namespace tarnel_local;

class SyncCrash : public SyncTest {
 protected:
  // Exit code, or -signal.
  int child(std::optional<long> kill_at, std::string* out = nullptr) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    const std::string k = kill_at ? std::to_string(*kill_at) : "";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], STDOUT_FILENO);
      ::close(pipefd[0]);
      std::vector<const char*> argv{SYNC_RUN_CHILD, t.path().c_str(), server.url().c_str(), token.c_str(), kProjectA};
      if (kill_at) argv.push_back(k.c_str());
      argv.push_back(nullptr);
      ::execv(SYNC_RUN_CHILD, const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = got;
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  }

  // What each path holds after a complete sync of the edits below.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"up.txt", "u1"},     {"down.txt", "d1"}, {"dr.txt", std::nullopt},
      {"tr.txt", std::nullopt}, {"nl.txt", "n"}, {"nr.txt", "m"},
  };

  // A copy with this content in the private recoverable trash or the trash.
  bool kept_somewhere(const std::string& content) {
    for (const fs::path& dir : {*local_metadata_root(), t.path() / "trash"}) {
      if (!fs::exists(dir)) continue;
      for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && read_file(e.path()) == content) return true;
    }
    return false;
  }

  void scenario() {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [p, v] : remote()) delete_remote(p);
    fs::remove(*local_metadata_root() / "sync" / (std::string(kProjectA) + ".json"));
    for (const char* p : {"up.txt", "down.txt", "dr.txt", "tr.txt"}) put_local(p, std::string(p) + "0");
    synced();
    put_local("up.txt", "u1");
    put_remote("down.txt", "d1");
    fs::remove(root / "dr.txt");
    delete_remote("tr.txt");
    put_local("nl.txt", "n");
    put_remote("nr.txt", "m");
  }
};

TEST_F(SyncCrash, KilledAtEveryPointThenAConvergingRun) {
  scenario();
  std::string out;
  ASSERT_EQ(child(std::nullopt, &out), 0);
  const long points = std::stol(out);
  ASSERT_GT(points, 10);
  for (long k = 1; k <= points; ++k) {
    scenario();
    ASSERT_EQ(child(k), -SIGKILL) << "point " << k;
    std::size_t temps = 0;
    for (const auto& p : tree()) temps += p.find(".tarnel-sync-") != std::string::npos;
    EXPECT_LE(temps, 1u) << "point " << k;
    for (const auto& p : tree())
      if (p.find(".tarnel-sync-") != std::string::npos) fs::remove(root / p);

    auto s = sync();
    ASSERT_TRUE(s.ok()) << "point " << k << ": " << s.error();
    auto r = remote();
    for (const auto& [p, want] : expected) {
      const bool listed = std::find(s->conflicts.begin(), s->conflicts.end(), p) != s->conflicts.end();
      const bool here = fs::exists(root / p);
      // Never a mixed or partial file: whatever is on disk is a whole version.
      if (here) { EXPECT_TRUE(local(p) == want.value_or("") || local(p) == p + "0") << "point " << k << " " << p; }
      if (listed) continue;
      EXPECT_EQ(here ? std::optional(local(p)) : std::nullopt, want) << "point " << k << " " << p;
      EXPECT_EQ(r.contains(p) ? std::optional(r[p].first) : std::nullopt,
                want ? std::optional(sha256_hex(*want)) : std::nullopt)
          << "point " << k << " " << p;
    }
    // Killed inside an install: the new version was exchanged into place
    // before the old one went to the Trash, so the path is never empty and
    // nothing is listed that the user did not cause.
    EXPECT_EQ(s->conflicts, std::vector<std::string>{}) << "point " << k;
    EXPECT_TRUE(kept_somewhere("down.txt0")) << "point " << k;
    EXPECT_EQ(synced().conflicts, std::vector<std::string>{}) << "point " << k;
  }
}

}  // namespace
}  // namespace desktop::test
