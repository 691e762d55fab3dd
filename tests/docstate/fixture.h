// An open vault with its index, and the document-state commands to call.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/state.h"
#include "docstate/docstate.h"
#include "index/index.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/session.h"

namespace desktop::docstate_test {

namespace fs = std::filesystem;

// Builds the request body that binary commands expect: the meta length in four bytes, lowest
// first, then meta and payload. The meta "[]" with payload "x" gives 2, 0, 0, 0, '[', ']', 'x'.
inline Bytes frame(const std::string& meta, const std::string& payload = "") {
  Bytes b(4 + meta.size() + payload.size());
  std::uint32_t m = static_cast<std::uint32_t>(meta.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(m >> (8 * i));
  std::memcpy(b.data() + 4, meta.data(), meta.size());
  std::memcpy(b.data() + 4 + meta.size(), payload.data(), payload.size());
  return b;
}

// Sets up the index but leaves the session without a vault, so tests can check the guard before
// they call open_vault. Requests then go through call or call_bytes.
class VaultCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    docstate::register_commands(table);
    auto db = index::open_index(vault.path());
    ASSERT_TRUE(db.ok()) << db.error();
    handle = index::make_index_handle(std::move(*db));
  }

  // Root, index and epoch are set under one lock. A test picks another epoch to check calls that
  // pin one.
  void open_vault(std::uint64_t epoch = 1) {
    auto s = vault::session(app).lock();
    s->root = vault.path();
    s->index = handle;
    s->epoch = epoch;
  }

  Answer call(const std::string& name, Payload payload) {
    return test::run_command(app, table, name, std::move(payload), Exec::Async);
  }
  Answer call(const std::string& name, Json args = Json::object()) { return call(name, Payload(std::move(args))); }
  Answer call_bytes(const std::string& name, Bytes b) { return call(name, Payload(std::move(b))); }

  static std::string error_of(const Answer& a) { return a.is_error() ? a.error : "(no error)"; }
  static Json json_of(const Answer& a) {
    EXPECT_FALSE(a.is_error()) << a.error;
    return a.json;
  }

  // Gives the first column of the first row as text. Null, no row and a failed prepare have their
  // own markers, so a comparison shows which occurred.
  std::string one(const std::string& sql) {
    auto db = handle->lock();
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error();
    if (!st.ok()) return "<err>";
    auto row = st->step();
    if (!row.ok() || !*row) return "<none>";
    return st->is_null(0) ? "<null>" : st->text(0);
  }

  // Declared first and so destroyed last, after the index handle and the app.
  desktop::test::TempDir vault;
  std::shared_ptr<index::IndexHandle> handle;
  App app;
  CommandTable table;
};

}  // namespace desktop::docstate_test
