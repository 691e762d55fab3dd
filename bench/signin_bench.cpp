// Sign-in and credentials: time from the browser's callback request to the
// await's return (bounded by the 100 ms accept poll), and keychain get/set
// round trips on the memory store and, when one is reachable (run under
// tools/with-keyring.sh), on the Secret Service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/state.h"
#include "keychain/keychain.h"
#include "oauth/oauth.h"
#include "seams/platform.h"

using namespace desktop;
using Clock = std::chrono::steady_clock;

namespace {

// Two measuring loops feed one percentile printer. Each loop collects a millisecond sample per
// round and hands the vector to the printer once its rounds are through. The sign-in loop runs the
// waiting call on a second thread while the first plays the browser over a loopback socket. The
// credential loop takes its store as an argument and installs it before the first write, so the
// same code measures both stores. A failed listen, set or get prints a line and skips that loop's
// report, and main goes on to the next measurement.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value because it sorts them. They must not be empty: size() - 1 would wrap
// and back() would have no element.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index is truncated and then clamped to the last sample. With 60 samples p99 gives 59.4, so
  // index 59, which is also the maximum; with 2,000 samples it gives index 1,980.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-34s n=%zu  p50 %.4f ms  p99 %.4f ms  max %.4f ms\n", what, v.size(), at(0.5), at(0.99), v.back());
}

void callback_to_await(int rounds) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    App app;
    auto l = oauth::listen(app);
    if (!l) return (void)std::printf("listen: %s\n", l.error().c_str());
    Clock::time_point done;
    // The thread writes done and uses app by reference, so both must outlive it.
    std::thread waiter([&] {
      auto r = oauth::await_sign_in(app);
      done = Clock::now();
      if (!r) std::printf("await: %s\n", r.error().c_str());
    });
    // Land at a different phase of the accept poll each round.
    std::this_thread::sleep_for(std::chrono::milliseconds((i * 37) % 100));
    const std::string req = "GET /cb?code=4%2F0Ab&state=" + l->state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The clock starts before the socket exists, so the connect is part of the sample.
    const auto start = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return (void)std::printf("connect failed\n");
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // The join must come before done is read; it is what makes the other thread's write visible
    // here.
    waiter.join();
    ::close(fd);
    took.push_back(ms(done - start));
  }
  report("callback -> await returns", took);
}

void keychain_round_trips(const char* name, std::shared_ptr<platform::CredentialStore> store, int rounds) {
  platform::set_system_credential_store_for_tests(std::move(store));
  std::vector<double> sets, gets;
  const std::string token(600, 't');
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    // The key stays the same and the value changes each round, so every write after the first
    // replaces an entry with different content.
    if (!keychain::keychain_write("session-v2:https://collab.example/", token + std::to_string(i)))
      return (void)std::printf("%s: set failed\n", name);
    auto t1 = Clock::now();
    auto got = keychain::keychain_read("session-v2:https://collab.example/");
    auto t2 = Clock::now();
    // The outer test catches a failed call, the inner one an entry that was not found; either ends
    // the loop.
    if (!got || !*got) return (void)std::printf("%s: get failed\n", name);
    sets.push_back(ms(t1 - t0));
    gets.push_back(ms(t2 - t1));
  }
  (void)keychain::keychain_remove("session-v2:https://collab.example/");
  report((std::string("keychain_set, ") + name).c_str(), sets);
  report((std::string("keychain_get, ") + name).c_str(), gets);
}

}  // namespace

int main() {
  // Since 37 and 100 share no factor, 60 rounds give 60 different delays between 0 and 99 ms: 0,
  // 37, 74, 11 and so on.
  callback_to_await(60);
  keychain_round_trips("memory store", std::make_shared<platform::MemoryCredentialStore>(), 2000);
  if (platform::secret_service_reachable()) {
    keychain_round_trips("test keyring", platform::make_secret_service_store(), 200);
  } else {
    std::printf("no Secret Service reachable: run under tools/with-keyring.sh for the keyring figures\n");
  }
}
