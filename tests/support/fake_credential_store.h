// A credential store for tests: entries in memory, every call counted, and
// faults injected per operation (the next N calls, or from a given call on).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace desktop::test {

class FakeCredentialStore final : public platform::CredentialStore {
 public:
  enum class Op { Read, Save, Remove };

  // Answer an error text to fail the call (nullopt lets it through).
  std::function<std::optional<std::string>(Op, std::string_view account)> fault;
  bool persistent_value = true;

  // Fails every call of `op` after the first `skip` ones with `text`.
  void fail(Op op, int skip = 0, std::string text = "injected failure") {
    std::lock_guard lock(mu_);
    faults_[op] = {skip, std::move(text)};
  }
  void heal() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override {
    std::lock_guard lock(mu_);
    if (auto e = injected(Op::Read, account)) return err(*e);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status save(std::string_view service, std::string_view account,
              std::string_view value) override {
    std::lock_guard lock(mu_);
    if (auto e = injected(Op::Save, account)) return err(*e);
    entries_[key(service, account)] = std::string(value);
    return {};
  }
  Status remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (auto e = injected(Op::Remove, account)) return err(*e);
    entries_.erase(key(service, account));
    return {};
  }
  bool persistent() const override { return persistent_value; }

  // Direct access to what is stored, bypassing faults and counts.
  std::optional<std::string> get(std::string_view service, std::string_view account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key(service, account));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string_view service, std::string_view account, std::string value) {
    std::lock_guard lock(mu_);
    entries_[key(service, account)] = std::move(value);
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  int calls(Op op) {
    std::lock_guard lock(mu_);
    return calls_[op];
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::optional<std::string> injected(Op op, std::string_view account) {
    int n = calls_[op]++;
    if (fault) {
      if (auto e = fault(op, account)) return e;
    }
    auto it = faults_.find(op);
    if (it != faults_.end() && n >= it->second.first) return it->second.second;
    return std::nullopt;
  }
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<Op, std::pair<int, std::string>> faults_;
  std::map<Op, int> calls_;
};

}  // namespace desktop::test
