// The transfers against the stand-in over real sockets: each status, header
// and body shape that matters, and the outcome or text it gives.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "sync_fixture.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

class SyncTransfer : public SyncTest {
 protected:
  SyncWire wire() {
    SyncWire w;
    w.client = client.get();
    w.server = *check_server_url(server.url());
    w.project_id = kProjectA;
    w.authorization = "Bearer " + token;
    w.cancel = &cancel;
    return w;
  }
  std::string files_path() { return std::string("/api/tarnel/projects/") + kProjectA + "/files"; }
  std::string file_path() { return std::string("/api/tarnel/projects/") + kProjectA + "/file"; }
  RemoteFile remote_file(const std::string& path) {
    auto m = fetch_manifest(wire());
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? m->at(path) : RemoteFile{};
  }
  SyncCancelCell cancel;
};

std::string b64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST_F(SyncTransfer, ManifestTable) {
  put_remote("a.txt", "alpha");
  const std::string sha = sha256_hex(std::string_view("alpha"));
  const std::string one = R"({"path":"a.txt","size":5,"sha256":")" + sha + R"(","revision":1})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Row {
    const char* what;
    nlohmann::json fault;  // null: none
    std::string want;      // "" = accepted
    std::size_t files = 0;
  };
  const std::vector<Row> rows = {
      {"plain", nullptr, "", 1},
      {"201", {{"raw", {{"status", 201}, {"body", R"({"files":[]})"}}}}, "Tarnel server rejected the sync request (HTTP 201)"},
      {"302 never followed", {{"redirect", "http://127.0.0.1:9/"}}, "Tarnel server rejected the sync request (HTTP 302)"},
      {"500", {{"status", 500}}, "Tarnel server rejected the sync request (HTTP 500)"},
      {"no answer", {{"drop", "head"}}, "Could not reach the Tarnel server"},
      {"cut body", {{"dropAfterBytes", 5}}, "Tarnel server response failed"},
      {"unknown key", {{"mutate", {{"body", R"({"files":[],"more":1})"}}}}, "Tarnel server returned an invalid manifest"},
      {"repeated key", {{"mutate", {{"body", R"({"files":[],"files":[]})"}}}}, "Tarnel server returned an invalid manifest"},
      {"text after", {{"mutate", {{"body", R"({"files":[]} x)"}}}}, "Tarnel server returned an invalid manifest"},
      {"deep nesting", {{"mutate", {{"body", deep}}}}, "Tarnel server returned an invalid manifest"},
      {"revision past u64",
       {{"mutate", {{"body", R"({"files":[{"path":"a.txt","size":5,"sha256":")" + sha + R"(","revision":18446744073709551616}]})"}}}},
       "Tarnel server returned an invalid manifest"},
      {"missing member", {{"mutate", {{"body", R"({"files":[{"path":"a.txt","size":5,"sha256":")" + sha + R"("}]})"}}}},
       "Tarnel server returned an invalid manifest"},
      {"whitespace and arrays", {{"mutate", {{"body", " \n[[[\"a.txt\",5,\"" + sha + "\",1]]] \n"}}}}, "", 1},
      {"object record", {{"mutate", {{"body", "{\"files\":[" + one + "]}"}}}}, "", 1},
      {"exactly 16 MiB", {{"mutate", {{"body", R"({"files":[]})"}, {"padTo", kMaxManifestBody}}}}, "", 0},
      {"16 MiB + 1 announced", {{"mutate", {{"body", R"({"files":[]})"}, {"padTo", kMaxManifestBody + 1}}}},
       "Tarnel server response is too large"},
      {"16 MiB + 1 unannounced",
       {{"mutate", {{"body", R"({"files":[]})"}, {"padTo", kMaxManifestBody + 1}, {"omitLength", true}}}},
       "Tarnel server response is too large"},
  };
  for (const auto& row : rows) {
    if (!row.fault.is_null()) {
      auto f = row.fault;
      f["method"] = "GET";
      f["path"] = files_path();
      fault(f);
    }
    auto m = fetch_manifest(wire());
    if (row.want.empty()) {
      ASSERT_TRUE(m.ok()) << row.what << ": " << m.error();
      EXPECT_EQ(m->size(), row.files) << row.what;
    } else {
      EXPECT_EQ(m.ok() ? "accepted" : m.error(), row.want) << row.what;
    }
    server.control("DELETE", "/faults");
  }
}

TEST_F(SyncTransfer, UploadTable) {
  put_local("new.txt", "fresh");
  put_local("notes.txt", "x\n-----BEGIN PRIVATE KEY-----\nAAAA\n");
  const std::string sha = sha256_hex(std::string_view("fresh"));
  auto confirm = [&](std::uint64_t rev, const std::string& s) {
    return nlohmann::json{{"file", {{"path", "new.txt"}, {"size", 5}, {"sha256", s}, {"revision", rev}}}}.dump();
  };
  struct Row {
    const char* what;
    nlohmann::json fault;
    std::uint64_t expected;
    std::string want;  // outcome name or text
  };
  const std::vector<Row> rows = {
      {"rejected", {{"status", 500}}, 0, "Tarnel server rejected the sync request (HTTP 500)"},
      {"no answer", {{"drop", "head"}}, 0, "Could not upload a project file"},
      {"answer too large", {{"mutate", {{"padTo", kMaxUploadAnswer + 1}}}}, 0, "Tarnel server response is too large"},
      {"answer no record", {{"mutate", {{"body", "[]"}}}}, 1, "Tarnel server returned invalid upload metadata"},
      {"revision not raised", {{"mutate", {{"body", confirm(2, sha)}}}}, 2, "Conflict"},
      {"other digest", {{"mutate", {{"body", confirm(4, std::string(64, 'a'))}}}}, 3, "Conflict"},
      {"stale", nullptr, 1, "Conflict"},
      {"current", nullptr, 4, "Uploaded"},
      {"revision cannot follow", nullptr, kMaxSyncRevision, "Conflict"},
  };
  // The server's copy moves on as rows store it: 0→1 (too large still
  // stored), 1→2 ("no record" stored), 2→3, 3→4, then 409 at 1, 4→5.
  for (const auto& row : rows) {
    if (!row.fault.is_null()) {
      auto f = row.fault;
      f["method"] = "PUT";
      f["path"] = file_path();
      fault(f);
    }
    clear_log();
    auto up = upload_project_file(wire(), binding, "new.txt", "new.txt", sha, row.expected);
    std::string got = !up.ok() ? up.error()
                      : up->outcome == UploadOutcome::Uploaded ? "Uploaded"
                      : up->outcome == UploadOutcome::Conflict ? "Conflict"
                                                               : "other";
    EXPECT_EQ(got, row.want) << row.what;
    if (row.expected == kMaxSyncRevision) { EXPECT_EQ(count("PUT file"), 0u) << "no request past the last revision"; }
    if (got == "Uploaded") {
      EXPECT_EQ(up->file.revision, row.expected + 1);
      EXPECT_EQ(up->file.sha256, sha);
    }
    server.control("DELETE", "/faults");
  }
  clear_log();
  auto secret = upload_project_file(wire(), binding, "notes.txt", "notes.txt", sha256_hex(local("notes.txt")), 0);
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(secret->outcome, UploadOutcome::SecretFound);
  auto changed = upload_project_file(wire(), binding, "new.txt", "new.txt", std::string(64, '0'), 0);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->outcome, UploadOutcome::LocalChanged);
  EXPECT_EQ(count("PUT file"), 0u);
  EXPECT_FALSE(remote().contains("notes.txt"));
}

TEST_F(SyncTransfer, DownloadTable) {
  const std::string body = "line one\nline two\n";
  put_remote("d.txt", body);
  const RemoteFile rf = remote_file("d.txt");
  RemoteFile stale = rf;
  stale.revision = rf.revision + 1;
  const std::string longer = b64(body + "!");
  std::string upper = rf.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* what;
    nlohmann::json fault;
    std::string want;  // outcome name or text
    bool use_stale = false;
  };
  const std::vector<Row> rows = {
      {"plain", nullptr, "Staged"},
      {"revision with leading zeros", {{"mutate", {{"setHeaders", {{"x-file-revision", "0001"}}}}}}, "Staged"},
      {"stale revision", nullptr, "Conflict", true},
      {"no revision header", {{"mutate", {{"removeHeaders", {"x-file-revision"}}}}}, "Conflict"},
      {"revision not a number", {{"mutate", {{"setHeaders", {{"x-file-revision", "1x"}}}}}}, "Conflict"},
      {"digest in upper case", {{"mutate", {{"setHeaders", {{"x-file-sha256", upper}}}}}}, "Conflict"},
      {"announces one byte more", {{"mutate", {{"bodyBase64", longer}}}}, "Conflict"},
      {"one byte more unannounced", {{"mutate", {{"bodyBase64", longer}, {"omitLength", true}}}}, "Conflict"},
      {"shorter unannounced", {{"mutate", {{"truncateTo", 4}, {"omitLength", true}}}}, "Conflict"},
      {"cut off", {{"mutate", {{"truncateTo", 4}}}}, "Project file download was interrupted"},
      {"rejected", {{"status", 503}}, "Tarnel server rejected the sync request (HTTP 503)"},
      {"no answer", {{"drop", "head"}}, "Could not download a project file"},
  };
  for (const auto& row : rows) {
    if (!row.fault.is_null()) {
      auto f = row.fault;
      f["method"] = "GET";
      f["path"] = file_path();
      fault(f);
    }
    auto temp = sibling_staging_path(root, "d.txt");
    ASSERT_TRUE(temp.ok()) << temp.error();
    auto got = download_project_file(wire(), row.use_stale ? stale : rf, *temp);
    const std::string name = !got.ok() ? got.error()
                             : *got == DownloadOutcome::Staged   ? "Staged"
                             : *got == DownloadOutcome::Conflict ? "Conflict"
                                                                 : "SecretFound";
    EXPECT_EQ(name, row.want) << row.what;
    struct stat st {};
    if (::stat(temp->path.c_str(), &st) == 0) {
      // Never a byte past the expected size.
      EXPECT_LE(static_cast<std::uint64_t>(st.st_size), rf.size) << row.what;
      if (name == "Staged") { EXPECT_EQ(read_file(temp->path), body); }
      ::unlink(temp->path.c_str());
    }
    server.control("DELETE", "/faults");
  }

  // A private-key header on the last, unterminated line.
  put_remote("k.txt", "ok\n-----BEGIN PRIVATE KEY-----");
  auto temp = sibling_staging_path(root, "k.txt");
  ASSERT_TRUE(temp.ok());
  auto got = download_project_file(wire(), remote_file("k.txt"), *temp);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, DownloadOutcome::SecretFound);
  ::unlink(temp->path.c_str());
}

TEST_F(SyncTransfer, TimeOutsAreLimitsNotEnds) {
  put_remote("slow.txt", std::string(4096, 'x'));
  const RemoteFile rf = remote_file("slow.txt");
  http::ClientOptions o;
  o.connect_timeout_ms = 1'000;
  o.total_timeout_ms = 1'500;
  o.proxy = http::ProxyMode::None;
  auto short_client = *http::Client::create(o);
  auto w = wire();
  w.client = short_client.get();
  struct Row {
    const char* what;
    nlohmann::json fault;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no head in time", {{"stall", true}}, "Could not download a project file"},
      {"body still coming", {{"slowBody", {{"chunk", 16}, {"everyMs", 10'000}}}}, "Project file download was interrupted"},
  };
  for (const auto& row : rows) {
    auto f = row.fault;
    f["method"] = "GET";
    f["path"] = file_path();
    fault(f);
    auto temp = sibling_staging_path(root, "slow.txt");
    ASSERT_TRUE(temp.ok());
    auto got = download_project_file(w, rf, *temp);
    EXPECT_EQ(got.ok() ? "an outcome" : got.error(), row.want) << row.what;
    ::unlink(temp->path.c_str());
    server.control("DELETE", "/faults");
  }
}

TEST_F(SyncTransfer, DeleteTable) {
  put_remote("x.txt", "x");
  const RemoteFile rf = remote_file("x.txt");
  struct Row {
    const char* what;
    nlohmann::json fault;
    std::uint64_t revision;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"stale", nullptr, rf.revision + 1, "Refused"},
      {"rejected", {{"status", 500}}, rf.revision, "Tarnel server rejected the sync request (HTTP 500)"},
      {"no answer", {{"drop", "head"}}, rf.revision, "Could not delete a project file"},
      {"current", nullptr, rf.revision, "Deleted"},
      {"gone", nullptr, rf.revision, "Refused"},
  };
  for (const auto& row : rows) {
    if (!row.fault.is_null()) {
      auto f = row.fault;
      f["method"] = "DELETE";
      f["path"] = file_path();
      fault(f);
    }
    auto d = delete_remote_file(wire(), "x.txt", row.revision);
    EXPECT_EQ(!d.ok() ? d.error() : *d == DeleteOutcome::Deleted ? "Deleted" : "Refused", row.want) << row.what;
    server.control("DELETE", "/faults");
  }
}

TEST_F(SyncTransfer, CancelWakesATransferMidBody) {
  const std::string big(4 << 20, 'b');
  put_remote("big.bin", big);
  put_local("up.bin", big);
  const RemoteFile rf = remote_file("big.bin");
  set_sync_transfer_hook([&](std::string_view) { cancel.cancel(); });

  // The body trickles: only the cancel can end this wait early.
  fault({{"method", "GET"}, {"path", file_path()}, {"slowBody", {{"chunk", 1024}, {"everyMs", 50}}}});
  auto temp = sibling_staging_path(root, "big.bin");
  ASSERT_TRUE(temp.ok());
  auto got = download_project_file(wire(), rf, *temp);
  EXPECT_EQ(got.ok() ? "an outcome" : got.error(), "Sync was cancelled");
  struct stat st {};
  if (::stat(temp->path.c_str(), &st) == 0) { EXPECT_LE(st.st_size, 1024); }
  ::unlink(temp->path.c_str());

  SyncCancelCell fresh;
  auto w = wire();
  w.cancel = &fresh;
  set_sync_transfer_hook([&](std::string_view) { fresh.cancel(); });
  auto up = upload_project_file(w, binding, "up.bin", "up.bin", sha256_hex(big), 0);
  EXPECT_EQ(up.ok() ? "an outcome" : up.error(), "Sync was cancelled");
  EXPECT_FALSE(remote().contains("up.bin"));
}

}  // namespace
}  // namespace desktop::test
