/*
 * Drives the set, get and delete commands against a credential store put in place of the system
 * one. One fixture installs a fake that counts calls and can be told to fail, so its tests look
 * into the store directly; the other installs a memory store and judges by the answers alone. The
 * store is process-wide state, so each fixture installs it before a test and passes null
 * afterwards. The last test instead lets a child process with no session bus choose its own store,
 * and takes the child's exit code as the verdict.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fixture.h"
#include "support/fake_credential_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "seams/platform.h"

namespace desktop::keychain_test {
namespace {

using test::FakeCredentialStore;

// gtest builds a new fixture object for each test, so entries, call counts and planned failures do
// not carry over. The test shares ownership of the fake with the platform code and can inspect
// what the commands did to it.
class Keychain : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_system_credential_store_for_tests(store); }
  void TearDown() override { platform::set_system_credential_store_for_tests(nullptr); }
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
};

TEST_F(Keychain, EntriesLiveUnderTheAppIdentifierWithTheKeyAsAccount) {
  const std::string key = "session-v2:https://collab.example/";
  ASSERT_FALSE(set(key, "token-1").is_error());
  EXPECT_EQ(store->get("com.tovuna.roverazer", key), "token-1");
  // A single entry also shows that the command keeps no second record of its own beside the value.
  EXPECT_EQ(store->size(), 1u);
}

class OnMemory : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_system_credential_store_for_tests(std::make_shared<platform::MemoryCredentialStore>()); }
  void TearDown() override { platform::set_system_credential_store_for_tests(nullptr); }
};

TEST_F(OnMemory, MissingEntriesAreNullAndTheLastSetWins) {
  // A missing entry is a successful answer holding null, so the error flag and the value are
  // checked apart.
  Answer none = get("never-set");
  ASSERT_FALSE(none.is_error()) << none.error;
  EXPECT_TRUE(none.json.is_null());
  Answer gone = del("never-set");
  ASSERT_FALSE(gone.is_error()) << gone.error;
  EXPECT_TRUE(gone.json.is_null());

  ASSERT_FALSE(set("k", "first").is_error());
  ASSERT_FALSE(set("k", "second").is_error());
  EXPECT_EQ(get("k").json, Json("second"));
  ASSERT_FALSE(del("k").is_error());
  EXPECT_TRUE(get("k").json.is_null());
}

TEST_F(OnMemory, ValuesComeBackExactlyAsStored) {
  // The key stays the same, so each value after the first replaces another one. Reading a null as
  // a string throws, so an empty value mistaken for a missing entry would fail here.
  for (const auto& value : awkward_values()) {
    ASSERT_FALSE(set("remembered-password-v1", value).is_error());
    Answer a = get("remembered-password-v1");
    ASSERT_FALSE(a.is_error()) << a.error;
    EXPECT_EQ(a.json.get<std::string>(), value);
  }
}

TEST_F(Keychain, RefusalsStoreAndChangeNothing) {
  // Put in directly rather than through a command, so that the Save count below stays at zero.
  store->put("com.tovuna.roverazer", "a", "kept");
  // The length is given because the literal alone would end at the NUL and become "a", the key of
  // the entry just stored.
  const std::string nul_key("a\0b", 3);
  const std::string nul_refusal = "keychain entry (" + nul_key + "): key holds a NUL character";
  struct Row {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"keychain_set", Json{{"serviceKey", nul_key}, {"value", "x"}}, nul_refusal},
      {"keychain_get", Json{{"serviceKey", nul_key}}, nul_refusal},
      {"keychain_delete", Json{{"serviceKey", nul_key}}, nul_refusal},
      {"keychain_set", Json{{"serviceKey", "a"}},
       "invalid args `value` for command `keychain_set`: command keychain_set missing required key value"},
      {"keychain_set", Json{{"serviceKey", "a"}, {"value", 5}},
       "invalid args `value` for command `keychain_set`: invalid type: integer `5`, expected a string"},
      {"keychain_delete", Json::object(),
       "invalid args `serviceKey` for command `keychain_delete`: command keychain_delete missing required key "
       "serviceKey"},
      {"keychain_get", Json{{"serviceKey", nullptr}},
       "invalid args `serviceKey` for command `keychain_get`: invalid type: null, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    Answer a = call(row.command, row.args);
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error, row.error);
  }
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(store->get("com.tovuna.roverazer", "a"), "kept");
  // A sum of zero shows that arguments are checked before the store is reached, even for reads.
  EXPECT_EQ(store->calls(FakeCredentialStore::Op::Save) + store->calls(FakeCredentialStore::Op::Read) +
                store->calls(FakeCredentialStore::Op::Remove),
            0);
}

TEST_F(Keychain, StoreFailuresNameTheOperationAndTheKey) {
  // Each operation gets its own text, so an answer built from the wrong operation's failure would
  // show.
  store->fail(FakeCredentialStore::Op::Read, 0, "the credential store did not answer within 60000 ms");
  store->fail(FakeCredentialStore::Op::Save, 0, "Cannot create an item in a locked collection");
  store->fail(FakeCredentialStore::Op::Remove, 0, "No such secret collection");
  EXPECT_EQ(get("k").error, "keychain get (k): the credential store did not answer within 60000 ms");
  EXPECT_EQ(set("k", "v").error, "keychain set (k): Cannot create an item in a locked collection");
  EXPECT_EQ(del("k").error, "keychain delete (k): No such secret collection");
}

// With no session bus the process keeps its secrets in memory and says so
// once, however many calls follow. The store is chosen once per process, so
// this runs in a fresh one.
[[noreturn]] void use_the_store_without_a_bus() {
  // D-Bus clients may also look for a bus socket in the runtime directory, so an empty one is
  // needed besides the unset address.
  test::TempDir runtime;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  platform::set_system_credential_store_for_tests(nullptr);
  test::LogCapture logs;
  bool ok = true;
  // The child reports through its exit code, so checks are gathered in a flag and their texts go
  // to stderr.
  auto check = [&](bool good, const std::string& what) {
    if (!good) std::fprintf(stderr, "%s\n", what.c_str());
    ok = ok && good;
  };
  for (int i = 0; i < 5; ++i) {
    check(!set("k", "v" + std::to_string(i)).is_error(), "set failed");
    check(get("k").json == Json("v" + std::to_string(i)), "get did not return the last set");
  }
  check(!del("k").is_error(), "delete failed");
  check(!platform::system_credential_store()->persistent(), "the store is not the memory store");
  auto records = logs->records();
  check(records.size() == 1, "log records: " + std::to_string(records.size()));
  for (const auto& r : records) {
    check(r.level == spdlog::level::err && r.target == "desktop_lib::keychain" &&
              r.message.starts_with("keychain: this build has no OS credential store") &&
              r.message.find("session tokens will not survive a restart") != std::string::npos,
          "unexpected record: " + r.target + " " + r.message);
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so this is done by hand.
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST(NoSessionBus, MemoryStoreAndOneWarningLine) {
  // The threadsafe style starts the test binary again for the child, where a plain fork would
  // inherit a store already chosen by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(use_the_store_without_a_bus(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace desktop::keychain_test
