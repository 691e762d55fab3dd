// The commands against a real GNOME keyring; run by tools/with-keyring.sh
// inside a private D-Bus session with an unlocked throw-away keyring.
#include <gtest/gtest.h>

#include "fixture.h"

namespace desktop::keychain_test {
namespace {

TEST(Keyring, TheSystemStoreIsTheKeyring) {
  EXPECT_TRUE(platform::system_credential_store()->persistent());
}

TEST(Keyring, ValuesRoundTripByteForByte) {
  for (const auto& key : {std::string("remembered-password-v1"), std::string("session-v2:https://ü.example/")}) {
    for (const auto& value : awkward_values()) {
      SCOPED_TRACE(value.substr(0, 40));
      Answer saved = set(key, value);
      ASSERT_FALSE(saved.is_error()) << saved.error;
      Answer a = get(key);
      ASSERT_FALSE(a.is_error()) << a.error;
      EXPECT_EQ(a.json.get<std::string>(), value);
    }
    ASSERT_FALSE(del(key).is_error());
    EXPECT_TRUE(get(key).json.is_null());
    EXPECT_FALSE(del(key).is_error());
  }
}

}  // namespace
}  // namespace desktop::keychain_test
