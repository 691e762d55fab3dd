// A shell that records what the back end sends, for the vault tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "platform/shell.h"

namespace desktop::test {

class RecordingShell : public platform::Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  // Runs on whichever thread the back end calls from. Name and payload are stored under `mu_`
  // before the waiters are woken, so `wait_for` finds the event when it looks again.
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  Status run_on_main(std::function<void()> f) override {
    // Runs inline on the caller's thread, so `f` has finished by the time this returns.
    f();
    return ok_status();
  }
  platform::Dialogs& dialogs() override { return dialogs_; }
  void admit_vault_scope(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    // Both scope calls write to one list, told apart by "+" and "-", so a test can check their
    // order.
    scopes_.push_back("+" + folder.string());
  }
  void withdraw_vault_scope(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    scopes_.push_back("-" + folder.string());
  }

  std::vector<Event> events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> scopes() {
    std::lock_guard lock(mu_);
    return scopes_;
  }
  // Waits until an event named `name` satisfies `pred`; returns it or null.
  Json wait_for(std::string_view name, const std::function<bool(const Json&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    Json found;
    // The search starts from the oldest event, so one recorded before the call counts too. `pred`
    // runs with `mu_` held and must not call back into the shell, which would deadlock. On timeout
    // `found` is still null.
    cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (e.name == name && pred(e.payload)) {
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mu_);
    // The recorded scopes are kept.
    events_.clear();
  }

  platform::ScriptedDialogs dialogs_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> scopes_;
};

}  // namespace desktop::test
