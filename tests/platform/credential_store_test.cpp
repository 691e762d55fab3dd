// Without a session bus the process falls back to memory and says so once.
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "seams/platform.h"

namespace desktop::platform {
namespace {

TEST(CredentialStore, NoSessionBusFallsBackToMemoryAndWarnsOnce) {
  test::TempDir runtime;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // D-Bus clients may look for a socket named "bus" in this folder when the address is unset, so
  // it points to an empty one.
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // Drops a store chosen earlier in this process, so that the next call chooses under the changed
  // environment.
  set_system_credential_store_for_tests(nullptr);
  test::LogCapture logs;

  auto store = system_credential_store();
  EXPECT_FALSE(store->persistent());
  ASSERT_TRUE(store->save("svc", "acct", "v1").ok());
  set_system_credential_store_for_tests(nullptr);  // chosen again: same memory, no new warning
  auto again = system_credential_store();
  auto got = again->read("svc", "acct");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), "v1");

  // The capture began before the first choice, so this counts the warning over both choices and
  // passes over other records.
  int warnings = 0;
  for (auto& r : logs->records()) {
    if (r.message == kMemoryFallbackWarning) {
      ++warnings;
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "desktop_lib::keychain");
    }
  }
  EXPECT_EQ(warnings, 1);
}

// Entries are found by service and account together, and a second remove of the same entry still
// succeeds.
TEST(CredentialStore, MemoryStoreKeepsBytesAndTreatsMissingAsDone) {
  MemoryCredentialStore store;
  // The length is given because the literal holds a NUL, where construction from a plain C string
  // would stop.
  std::string value("a\"b\\c\0d \xC3\xA4\xE2\x82\xAC", 12);
  ASSERT_TRUE(store.save("s", "a", value).ok());
  EXPECT_EQ(store.read("s", "a")->value_or(""), value);
  EXPECT_FALSE(store.read("s", "other")->has_value());
  EXPECT_FALSE(store.read("t", "a")->has_value());
  ASSERT_TRUE(store.remove("s", "a").ok());
  ASSERT_TRUE(store.remove("s", "a").ok());
  EXPECT_FALSE(store.read("s", "a")->has_value());
}

}  // namespace
}  // namespace desktop::platform
