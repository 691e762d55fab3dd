// A bound project folder and its server-side project on the collaboration
// stand-in (started per test on 127.0.0.1, data in a temp folder), with a
// short-limit client, an event recorder and helpers for both sides.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/http_client.h"
#include "fixture.h"
#include "support/collab_server.h"
#include "tarnel_local/metadata.h"
#include "tarnel_local/sync_run.h"
#include "tarnel_local/sync_storage.h"
#include "tarnel_local/sync_transfer.h"
#include "seams/tarnel_local.h"

namespace desktop::test {

// Collects a call's channel messages.
class EventLog : public ChannelSink {
 public:
  bool send(const std::string&, const Json& message) override {
    std::lock_guard lock(mu);
    if (closed) return false;
    events.push_back(message);
    return true;
  }
  std::mutex mu;
  std::vector<Json> events;
  bool closed = false;
};

class SyncTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    const auto account = server.control("POST", "/accounts", {{"email", "owner@example.test"}});
    token = account.at("token").get<std::string>();
    user_id = account["user"]["id"].get<std::string>();
    const auto org = server.control("POST", "/orgs", {{"name", "T"}, {"ownerId", user_id}});
    org_id = org["org"]["id"].get<std::string>();
    server.control("POST", "/projects",
                   {{"organizationId", org_id}, {"ownerUserId", user_id}, {"title", "P"}, {"id", kProjectA}});
    root = project("p");
    binding = bind(kProjectA, root);
    http::ClientOptions o;
    o.connect_timeout_ms = 2'000;
    o.total_timeout_ms = 30'000;
    o.proxy = http::ProxyMode::None;
    client = *http::Client::create(o);
    events = std::make_shared<EventLog>();
    // The system trash of this process stays out of it.
    tarnel_local::set_trash_for_tests([this](const fs::path& p) {
      fs::create_directories(t.path() / "trash");
      fs::rename(p, t.path() / "trash" / uuid_v4());
      return platform::TrashAttempt{};
    });
  }
  void TearDown() override {
    tarnel_local::set_sync_transfer_hook(nullptr);
    tarnel_local::set_trash_for_tests(nullptr);
    WorkspaceTest::TearDown();
  }

  Result<tarnel_local::SyncSummary> sync(bool read_only = false) {
    tarnel_local::SyncRequest req{kProjectA, server.url(), token, read_only};
    return tarnel_local::run_project_sync(req, CallChannel(events, "ch"), client);
  }
  tarnel_local::SyncSummary synced(bool read_only = false) {
    auto r = sync(read_only);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : tarnel_local::SyncSummary{};
  }

  // The server's side.
  void put_remote(const std::string& path, const std::string& content) {
    server.control("POST", "/project-file", {{"projectId", kProjectA}, {"path", path}, {"content", content}});
  }
  void delete_remote(const std::string& path) {
    server.control("POST", "/project-file", {{"projectId", kProjectA}, {"path", path}, {"delete", true}});
  }
  // path → {content sha, revision}
  std::map<std::string, std::pair<std::string, std::uint64_t>> remote() {
    std::map<std::string, std::pair<std::string, std::uint64_t>> out;
    const auto doc = server.control("GET", std::string("/project-files?projectId=") + kProjectA);
    for (const auto& f : doc["files"])
      out[f["path"].get<std::string>()] = {f["sha256"].get<std::string>(), f["revision"].get<std::uint64_t>()};
    return out;
  }
  void fault(const nlohmann::json& rule) { server.control("POST", "/faults", rule); }
  void clear_log() { server.control("DELETE", "/log"); }
  // "METHOD path-kind" of each request since the last clear ("GET files",
  // "PUT file"…).
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    const auto log = server.control("GET", "/log");
    for (const auto& r : log["requests"]) {
      const auto path = r["path"].get<std::string>();
      if (path.rfind("/api/tarnel/", 0) != 0) continue;
      out.push_back(r["method"].get<std::string>() + " " + path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  std::size_t count(const std::string& what) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r == what;
    return n;
  }

  // The local side.
  void put_local(const std::string& rel, const std::string& content) { write_file(root / rel, content); }
  std::string local(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The stored sync state document, raw ("" when absent).
  std::string state_bytes() {
    auto meta = tarnel_local::local_metadata_root();
    if (!meta) return "";
    std::ifstream in(*meta / "sync" / (std::string(kProjectA) + ".json"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::size_t base_size() {
    auto s = tarnel_local::load_sync_state(kProjectA, binding.generation);
    return s.ok() ? s->files.size() : 0;
  }
  // Every entry below the project folder (dot-named temporaries included).
  std::vector<std::string> tree() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  CollabServer server;
  std::string token, user_id, org_id;
  fs::path root;
  tarnel_local::Binding binding;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<EventLog> events;
};

}  // namespace desktop::test
