// Shared set-up of the exchange tests: a temporary local data folder, the
// fake credential store as the process's store, short client limits and an
// event sink that can block or vanish.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/known_folders.h"
#include "support/fake_credential_store.h"
#include "support/provider_standin.h"
#include "support/temp_dir.h"
#include "tarnel_provider/endpoint.h"
#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_provider/transport.h"
#include "seams/platform.h"
#include "seams/tarnel_provider.h"

namespace desktop::tarnel_provider {

// Lets a test run a completion against temporary folders, a fake credential store and short
// timeouts, and watch the events it sends. The fixture installs these as process-wide settings
// before each test and resets the store and the client limits afterwards, so two such tests must
// not run at once in one process. The sink may be called on one thread while the test reads it on
// another, so got is guarded by mu and gone is atomic.
class EventSink final : public ChannelSink {
 public:
  bool send(const std::string&, const Json& m) override {
    if (gone.load()) return false;
    // The hook runs before the lock is taken and before the event is recorded, so it may block or
    // call sequence() without a deadlock, and an event it is holding does not count yet for
    // wait_for_events.
    if (on_send) on_send(m);
    std::lock_guard lock(mu);
    got.push_back(m);
    cv.notify_all();
    return true;
  }
  bool open() const override { return !gone.load(); }

  // "delta:Hel|reasoning:x|done"
  std::string sequence() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : got) {
      if (!out.empty()) out += "|";
      out += e.at("kind").get<std::string>();
      if (e.contains("text")) out += ":" + e.at("text").get<std::string>();
    }
    return out;
  }
  // There is no timeout: ask just for a number of events that the script is sure to produce, or
  // the test hangs.
  void wait_for_events(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
  }

  // Read without the lock, so set it before the run starts.
  std::function<void(const Json&)> on_send;
  std::atomic<bool> gone{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
};

class ProviderExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::KnownFolders f;
    f.local = data.path();
    platform::set_known_folders_for_tests(f);
    platform::set_system_credential_store_for_tests(store);
    http::ClientOptions o;
    o.connect_timeout_ms = 2000;
    o.total_timeout_ms = 4000;
    set_provider_client_options_for_tests(o);
  }
  void TearDown() override {
    set_provider_client_options_for_tests(std::nullopt);
    platform::set_system_credential_store_for_tests(nullptr);
    set_fixed_base_for_tests(ProviderKind::OpenRouter, "");
  }

  std::filesystem::path base() const { return *platform::known_folders().app_local(); }

  // A saved local profile pointing at `base`.
  std::string save_local(const std::string& url, std::optional<std::string> key = std::nullopt,
                         std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") {
    auto p = save_provider_profile(base(), ProviderProfile{id, "Local", ProviderKind::Ollama, url, false}, key,
                                   *store);
    EXPECT_TRUE(p.ok()) << p.error();
    return id;
  }

  static Json request(const std::string& run_id, const std::string& profile_id) {
    return Json{{"runId", run_id},
                {"profileId", profile_id},
                {"model", "m"},
                {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  }

  // The reply as text: the result JSON or the error.
  static std::string reply(const Answer& a) { return a.is_error() ? a.error : json_dump(a.json); }

  // Blocks the calling thread until the reply is there; a test that has to act meanwhile calls it
  // on another thread or acts from on_send.
  std::string complete(const std::string& run_id, const std::string& profile_id, std::shared_ptr<EventSink> sink) {
    return reply(run_completion(request(run_id, profile_id), CallChannel(sink, "ch")));
  }

  test::TempDir data;
  std::shared_ptr<test::FakeCredentialStore> store = std::make_shared<test::FakeCredentialStore>();
};

}  // namespace desktop::tarnel_provider
