// A sync run in a process of its own, killed with SIGKILL at the K-th named
// point it passes (transfer points and storage steps alike). Without a K it
// runs to the end and prints how many points it passed.
//   sync_run_child TEMP_ROOT SERVER_URL TOKEN PROJECT_ID [K]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/hash.h"
#include "support/fake_shell.h"
#include "tarnel_local/sync_run.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transfer.h"
#include "seams/tarnel_local.h"

namespace fs = std::filesystem;
using namespace desktop;

namespace {

class Discard : public ChannelSink {
 public:
  bool send(const std::string&, const Json&) override { return true; }
};

std::atomic<long> g_points{0};
long g_kill_at = -1;

void point(std::string_view) {
  if (++g_points == g_kill_at) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const fs::path t = argv[1];
  if (argc > 5) g_kill_at = std::atol(argv[5]);
  test::use_known_folders_under(t);
  tarnel_local::set_trash_for_tests([t](const fs::path& p) {
    fs::create_directories(t / "trash");
    fs::rename(p, t / "trash" / uuid_v4());
    return platform::TrashAttempt{};
  });
  tarnel_local::set_sync_transfer_hook(point);
  tarnel_local::set_storage_step_hook_for_tests(point);
  auto client = http::Client::create({2'000, 30'000, http::ProxyMode::None, {}});
  if (!client) return 3;
  tarnel_local::SyncRequest req{argv[4], argv[2], argv[3], false};
  auto r = tarnel_local::run_project_sync(req, CallChannel(std::make_shared<Discard>(), "ch"), *client);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%ld\n", g_points.load());
  return 0;
}
