// The Secret Service store against a real GNOME keyring; run by
// tools/with-keyring.sh inside a private D-Bus session.
#include <gtest/gtest.h>

#include "platform/credential_store.h"

namespace desktop::platform {
namespace {

// Reachability is asserted first because without the service the system store falls back to
// memory, which is not persistent.
TEST(SecretService, IsChosenAndPersistent) {
  ASSERT_TRUE(secret_service_reachable());
  EXPECT_TRUE(system_credential_store()->persistent());
}

// Every text is saved under the same service and account, so each save must replace the one
// before. The explicit length 10 carries "nul\0inside" past its NUL, and the empty text must come
// back as a present entry, not as a missing one.
TEST(SecretService, RoundTripsEveryTextByteForByte) {
  auto store = make_secret_service_store();
  const std::string texts[] = {
      R"({"version":1,"binding":"ab","key":"sk-\"quoted\"\\"})",
      "Grüße, 日本語, emoji 😀",
      std::string("nul\0inside", 10),
      "",
  };
  for (const auto& text : texts) {
    ASSERT_TRUE(store->save("com.tovuna.test", "acct-ü", text).ok()) << text;
    auto got = store->read("com.tovuna.test", "acct-ü");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, text);
  }
  // Another service or account is another entry.
  EXPECT_FALSE(store->read("com.tovuna.other", "acct-ü")->has_value());
  EXPECT_FALSE(store->read("com.tovuna.test", "acct")->has_value());
}

// A missing entry is a successful read without a value, and removing one succeeds as well. Saving
// twice overwrites, so "y" is read back.
TEST(SecretService, MissingEntryAndDelete) {
  auto store = make_secret_service_store();
  auto none = store->read("com.tovuna.test", "never");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store->remove("com.tovuna.test", "never").ok());

  ASSERT_TRUE(store->save("com.tovuna.test", "gone", "x").ok());
  ASSERT_TRUE(store->save("com.tovuna.test", "gone", "y").ok());
  EXPECT_EQ(store->read("com.tovuna.test", "gone")->value_or(""), "y");
  ASSERT_TRUE(store->remove("com.tovuna.test", "gone").ok());
  EXPECT_FALSE(store->read("com.tovuna.test", "gone")->has_value());
}

// A bound of zero is used up before a reply can arrive, so the read must give an error, not an
// empty result.
TEST(SecretService, ACallPastItsBoundFailsInsteadOfWaiting) {
  auto store = make_secret_service_store(std::chrono::milliseconds(0));
  auto got = store->read("com.tovuna.test", "any");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("did not answer"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace desktop::platform
