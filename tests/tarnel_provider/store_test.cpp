// providers.json and the operations over it, on temporary folders with the
// fake credential store.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_credential_store.h"
#include "support/temp_dir.h"
#include "tarnel_provider/tarnel_provider.h"
#include "seams/tarnel_provider.h"

namespace desktop::tarnel_provider {
namespace {

namespace fs = std::filesystem;
using Op = test::FakeCredentialStore::Op;

// Checks that the settings file and the credential store stay in step through listing, saving,
// deleting, loading and probing. A save validates its input, updates the credential and then
// replaces the file; the file keeps the binding of the endpoint, while the key itself lives in the
// store. When the file step fails, the old credential is put back. Each test gets a new folder and
// a new store, but the replaceable file operations are process-wide and are reset after each test.
const std::string kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Puts n in hex into the first 8 digits of a valid ID, so different n give different IDs: 7 gives
// 00000007-0000-4000-8000-000000000000. The buffer holds the 36 characters and the closing zero.
std::string id_n(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

class ProviderStore : public ::testing::Test {
 protected:
  void TearDown() override { set_settings_file_ops_for_tests(std::nullopt); }
  fs::path file() const { return dir.path() / "tarnel" / "providers.json"; }
  // Bypasses the writer, so the reader can be given texts the writer would not produce.
  void write_file(const std::string& text) { dir.write("tarnel/providers.json", text); }
  std::string profile_text(const std::string& fields) {
    return "{\"version\":1,\"profiles\":[" + fields + "]}";
  }
  // Looks straight into the fake store, without the code under test, so it also shows records that
  // the provider functions would treat as no key.
  std::optional<std::string> stored(const std::string& id) { return store.get(kCredentialService, id); }
  ProviderProfile custom(std::string url = "https://h.example/v1") {
    return ProviderProfile{kId, "Mine", ProviderKind::Custom, std::move(url), false};
  }

  test::TempDir dir;
  test::FakeCredentialStore store;
};

TEST_F(ProviderStore, EmptyUntilFirstWriteThenCreated) {
  auto listed = list_provider_profiles(dir.path(), store);
  ASSERT_TRUE(listed.ok());
  // A missing file reads as an empty list, and reading does not create the folder.
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "tarnel"));
  // Deleting an ID that is not there succeeds and still writes the file, which creates the folder.
  ASSERT_TRUE(delete_provider_profile(dir.path(), kId, store).ok());
  EXPECT_EQ(test::read_file(file()), "{\n  \"version\": 1,\n  \"profiles\": []\n}");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "tarnel"), fs::directory_iterator()), 1);
}

// The reader refuses rather than repairs. An upper-case ID, a name with a trailing space or a base
// with a trailing slash would be normalised on save, but in the file they make the profile
// invalid.
TEST_F(ProviderStore, ReaderRefusals) {
  const std::string good = R"({"id":")" + kId + R"(","name":"A","kind":"custom","baseUrl":"https://h.example"})";
  // Version 2 is readable but not supported, while 256, the first number that no longer fits in
  // one byte, and 1.0, a float, make the whole file invalid. A null credentialBinding is accepted,
  // and the same ID twice is refused even though both entries are valid by themselves.
  struct Case {
    std::string text, out;
  } cases[] = {
      {profile_text(good), ""},
      {profile_text(R"({"id":")" + kId + R"(","name":"A","kind":"custom","baseUrl":"https://h.example","credentialBinding":null})"), ""},
      {R"({"version":2,"profiles":[]})", "Provider settings version or profile count is invalid"},
      {R"({"version":256,"profiles":[]})", "Provider settings file is invalid"},
      {R"({"version":1.0,"profiles":[]})", "Provider settings file is invalid"},
      {R"({"profiles":[]})", "Provider settings file is invalid"},
      {"\xEF\xBB\xBF" R"({"version":1,"profiles":[]})", "Provider settings file is invalid"},
      {"", "Provider settings file is invalid"},
      {R"({"version":1,"profiles":[],"x":1})", "Provider settings file is invalid"},
      {R"({"version":1,"version":1,"profiles":[]})", "Provider settings file is invalid"},
      {profile_text(R"({"id":")" + kId + R"(","name":"A","kind":"custom","baseUrl":"https://h.example","extra":1})"),
       "Provider settings file is invalid"},
      {profile_text(R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","name":"A","kind":"custom","baseUrl":"https://h.example"})"),
       "Provider settings contain an invalid profile"},
      {profile_text(R"({"id":")" + kId + R"(","name":"A ","kind":"custom","baseUrl":"https://h.example"})"),
       "Provider settings contain an invalid profile"},
      {profile_text(R"({"id":")" + kId + R"(","name":"A","kind":"custom","baseUrl":"https://h.example/"})"),
       "Provider settings contain an invalid profile"},
      {profile_text(good + "," + good), "Provider settings contain an invalid profile"},
      {profile_text(R"({"id":"nope","name":"A","kind":"custom","baseUrl":"https://h.example"})"),
       "Invalid provider profile ID"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto r = read_provider_settings(dir.path());
    EXPECT_EQ(r ? "" : r.error(), c.out) << c.text;
  }
  std::string many;
  // 33 different IDs, one over the limit of 32, so the count is the cause of the refusal and not a
  // duplicate.
  for (int i = 0; i < 33; ++i)
    many += (i ? "," : "") + std::string(R"({"id":")") + id_n(i) + R"(","name":"A","kind":"custom","baseUrl":"https://h.example"})";
  write_file(profile_text(many));
  EXPECT_EQ(read_provider_settings(dir.path()).error(), "Provider settings version or profile count is invalid");
}

TEST_F(ProviderStore, SizeLimitIsExact) {
  std::string text = R"({"version":1,"profiles":[]})";
  // Spaces after the JSON value are valid white space, so the padding changes the size and nothing
  // else: the file at the limit must parse, and one byte more is refused.
  write_file(text + std::string(kSettingsFileLimit - text.size(), ' '));
  EXPECT_TRUE(read_provider_settings(dir.path()).ok());
  write_file(text + std::string(kSettingsFileLimit - text.size() + 1, ' '));
  EXPECT_EQ(read_provider_settings(dir.path()).error(), "Provider settings file exceeds the size limit");
}

TEST_F(ProviderStore, LinkedFolderOrFileIsRefusedEverywhere) {
  test::TempDir elsewhere;
  // The link leads to a real folder and is refused all the same: the check looks at the entry
  // itself, not at what it points to.
  fs::create_symlink(elsewhere.path(), dir.path() / "tarnel");
  const std::string msg = "Provider settings directory is not a private folder";
  EXPECT_EQ(list_provider_profiles(dir.path(), store).error(), msg);
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::nullopt, store).error(), msg);
  EXPECT_EQ(delete_provider_profile(dir.path(), kId, store).error(), msg);
  EXPECT_EQ(load_profile_with_credential(dir.path(), kId, store).error(), msg);
  // Removes the link, not the folder behind it.
  fs::remove(dir.path() / "tarnel");
  fs::create_directories(dir.path() / "tarnel");
  // The target does not exist. A check that followed the link would find no file and report an
  // empty list, so the link has to be noticed as such.
  fs::create_symlink(elsewhere.path() / "x.json", file());
  EXPECT_EQ(list_provider_profiles(dir.path(), store).error(), "Provider settings file is not a regular file");
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::nullopt, store).error(),
            "Provider settings file is not a regular file");
}

TEST_F(ProviderStore, KeysFollowTheEndpoint) {
  // The trailing slash matters: the binding below is computed from the URL without it, so the test
  // fails if the key is bound before the base is normalised.
  auto saved = save_provider_profile(dir.path(), custom("https://h.example/v1/"), std::string("sk-1"), store);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->base_url, "https://h.example/v1");
  EXPECT_TRUE(saved->key_present);
  const std::string binding = credential_binding(ProviderKind::Custom, "https://h.example/v1");
  EXPECT_EQ(stored(kId), encode_credential_record(binding, "sk-1"));
  EXPECT_NE(test::read_file(file()).find("\"credentialBinding\": \"" + binding + "\""), std::string::npos);
  // The key is never in the file.
  EXPECT_EQ(test::read_file(file()).find("sk-1"), std::string::npos);

  // Unchanged endpoint without a key: the credential stays.
  auto same = save_provider_profile(dir.path(), custom(), std::nullopt, store);
  // Passing no key (nullopt) means keep what is there; the empty string further down means remove
  // it.
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->key_present);
  EXPECT_TRUE(stored(kId));
  EXPECT_EQ(load_profile_with_credential(dir.path(), kId, store)->key.value_or(""), "sk-1");

  // Another base: the key is dropped with its binding.
  auto moved = save_provider_profile(dir.path(), custom("https://h.example/v2"), std::nullopt, store);
  ASSERT_TRUE(moved.ok());
  // The old record is bound to the v1 base and could not be used for v2, so it is removed from the
  // store, not just ignored.
  EXPECT_FALSE(moved->key_present);
  EXPECT_FALSE(stored(kId));
  EXPECT_EQ(test::read_file(file()).find("credentialBinding"), std::string::npos);

  // A new key, then the empty key removes it.
  EXPECT_TRUE(save_provider_profile(dir.path(), custom("https://h.example/v2"), std::string("sk-2"), store)->key_present);
  EXPECT_FALSE(save_provider_profile(dir.path(), custom("https://h.example/v2"), std::string(""), store)->key_present);
  EXPECT_FALSE(stored(kId));
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::string("a b"), store).error(), "Invalid provider credential");

  // A record bound elsewhere counts as no key.
  store.put(kCredentialService, kId, encode_credential_record(binding, "sk-old"));
  // The file now points at v2 while the record carries the v1 binding. Listing reports no key, but
  // loading is refused with a message of its own, so the user learns that the key has to be
  // entered anew.
  EXPECT_FALSE(list_provider_profiles(dir.path(), store)->at(0).key_present);
  EXPECT_EQ(load_profile_with_credential(dir.path(), kId, store).error(),
            "Provider credentials must be entered again for this endpoint");
}

TEST_F(ProviderStore, LoadingAndProbing) {
  ProviderProfile fixed{kId, "OR", ProviderKind::OpenRouter, "https://openrouter.ai/api/v1", false};
  ASSERT_TRUE(save_provider_profile(dir.path(), fixed, std::nullopt, store).ok());
  // A profile of this kind may be saved without a key, but it cannot be loaded for a connection.
  EXPECT_EQ(load_profile_with_credential(dir.path(), kId, store).error(),
            "Add an API key to this provider profile before connecting");
  // A well-formed ID that is not in the file and a malformed ID give different messages.
  EXPECT_EQ(load_profile_with_credential(dir.path(), id_n(7), store).error(), "Provider profile was not found");
  EXPECT_EQ(load_profile_with_credential(dir.path(), "x", store).error(), "Invalid provider profile ID");

  ProviderProfile local{id_n(1), "L", ProviderKind::Ollama, "http://127.0.0.1:11434", false};
  ASSERT_TRUE(save_provider_profile(dir.path(), local, std::string("k1"), store).ok());
  auto probe = *validate_probe_profile(local);
  // The outer value is the result of the lookup, the inner one the key, which may be absent:
  // having no key is a success here, not an error.
  EXPECT_EQ(stored_key_for_probe(dir.path(), probe, store)->value_or(""), "k1");
  // Another port is another base and so another binding; the stored key is not given out for it,
  // although the ID still matches.
  probe.base_url = "http://127.0.0.1:11435";
  EXPECT_FALSE(stored_key_for_probe(dir.path(), probe, store)->has_value());
  probe.id = "";
  int reads = store.calls(Op::Read);
  EXPECT_FALSE(stored_key_for_probe(dir.path(), probe, store)->has_value());
  EXPECT_EQ(store.calls(Op::Read), reads);  // an empty id never touches the store
}

TEST_F(ProviderStore, LimitOf32NewProfiles) {
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(save_provider_profile(dir.path(), ProviderProfile{id_n(i), "P", ProviderKind::Custom, "https://h.example", false},
                                      std::nullopt, store)
                    .ok());
  // IDs 0 to 31 fill the limit, so a new one is refused, while the save of an existing ID below
  // still works because it replaces its entry.
  EXPECT_EQ(save_provider_profile(dir.path(), ProviderProfile{id_n(40), "P", ProviderKind::Custom, "https://h.example", false},
                                  std::nullopt, store)
                .error(),
            "Provider profile limit reached");
  auto again = save_provider_profile(dir.path(), ProviderProfile{id_n(5), "Renamed", ProviderKind::Custom, "https://h.example", false},
                                     std::nullopt, store);
  ASSERT_TRUE(again.ok());
  auto listed = list_provider_profiles(dir.path(), store);
  ASSERT_EQ(listed->size(), 32u);
  EXPECT_EQ(listed->at(5).name, "Renamed");  // in place, file order kept
  ASSERT_TRUE(delete_provider_profile(dir.path(), id_n(5), store).ok());
  EXPECT_EQ(list_provider_profiles(dir.path(), store)->size(), 31u);
  // Removing entry 5 moves the later ones up by one, so index 5 now holds ID 6.
  EXPECT_EQ(list_provider_profiles(dir.path(), store)->at(5).id, id_n(6));
}

TEST_F(ProviderStore, FailedFileWritePutsTheCredentialBack) {
  ASSERT_TRUE(save_provider_profile(dir.path(), custom(), std::string("sk-old"), store).ok());
  const auto old_text = stored(kId);
  const auto old_file = test::read_file(file());
  // Breaks one step of the file write at a time: 0 the write, 1 the flush, 2 the rename. It starts
  // from the default operations so that the other steps still do their work.
  auto fail_with = [&](int which) {
    SettingsFileOps ops = default_settings_file_ops();
    if (which == 0) ops.write_all = [](int, std::string_view) { return false; };
    if (which == 1) ops.flush = [](int) { return false; };
    if (which == 2) ops.rename = [](const fs::path&, const fs::path&) { return false; };
    set_settings_file_ops_for_tests(ops);
  };
  // Indexed by which: a failed write and a failed flush share a sentence, the rename has its own.
  const std::string messages[] = {"Could not write provider settings", "Could not write provider settings",
                                  "Could not replace provider settings"};
  for (int which = 0; which < 3; ++which) {
    fail_with(which);
    EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::string("sk-new"), store).error(), messages[which]);
    // By the time the file step fails the new key has replaced the old record, so the old text has
    // to be written back; the delete below has to do the same for the record it removed.
    EXPECT_EQ(stored(kId), old_text);
    EXPECT_EQ(delete_provider_profile(dir.path(), kId, store).error(), messages[which]);
    EXPECT_EQ(stored(kId), old_text);
    EXPECT_EQ(test::read_file(file()), old_file);
    // A single entry in the folder means that the temporary file has been cleaned up after the
    // failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "tarnel"), fs::directory_iterator()), 1);
  }
  // A new profile whose write fails leaves no credential behind.
  const std::string other = id_n(9);
  // The rename still fails from the last round. There was no earlier record to restore, so undoing
  // the save means removing the new one.
  EXPECT_FALSE(save_provider_profile(dir.path(), ProviderProfile{other, "N", ProviderKind::Custom, "https://h.example", false},
                                     std::string("sk-x"), store)
                   .ok());
  EXPECT_FALSE(stored(other));
  // And when restoring fails too, the message says so.
  store.fail(Op::Save, 1);
  // The count 1 lets the first save through, which stores the new key; the rename then fails, and
  // the second save, meant to bring the old key back, fails as well.
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::string("sk-new"), store).error(),
            "Provider settings could not be saved and credential rollback failed");
}

TEST_F(ProviderStore, CredentialStoreFailuresUseFixedSentences) {
  ASSERT_TRUE(save_provider_profile(dir.path(), custom(), std::string("sk"), store).ok());
  const auto file_before = test::read_file(file());
  // The store's own text must not reach the caller; read, save and remove failures each get a
  // sentence of their own instead.
  store.fail(Op::Read, 0, "dbus said no");
  EXPECT_EQ(list_provider_profiles(dir.path(), store).error(), "Could not read the provider credential store");
  store.heal();
  store.fail(Op::Save, 0, "dbus said no");
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::string("sk2"), store).error(), "Could not save the provider credential");
  store.heal();
  store.fail(Op::Remove, 0, "dbus said no");
  EXPECT_EQ(delete_provider_profile(dir.path(), kId, store).error(), "Could not remove the provider credential");
  store.heal();
  // An error text that starts with the timeout prefix gets a different sentence from the other
  // read failure above.
  store.fail(Op::Read, 0, std::string(platform::kCredentialTimeoutPrefix) + " 60000 ms");
  EXPECT_EQ(load_profile_with_credential(dir.path(), kId, store).error(), "Could not access the provider credential store");
  store.heal();
  // None of the failures above may have changed the file, since a save or delete deals with the
  // store before it writes the file.
  EXPECT_EQ(test::read_file(file()), file_before);
}

TEST_F(ProviderStore, BadInputTouchesNothing) {
  // Calls to read, save and remove are summed so that one comparison at the end shows that input
  // is validated before the store is asked for anything.
  int before = store.calls(Op::Read) + store.calls(Op::Save) + store.calls(Op::Remove);
  EXPECT_EQ(save_provider_profile(dir.path(), ProviderProfile{"", "A", ProviderKind::Custom, "https://h.example", false},
                                  std::nullopt, store)
                .error(),
            "Invalid provider profile ID");
  EXPECT_EQ(save_provider_profile(dir.path(), custom("http://h.example"), std::nullopt, store).error(),
            "Custom providers require a user-configured HTTPS URL");
  EXPECT_EQ(save_provider_profile(dir.path(), custom(), std::string(" k"), store).error(), "Invalid provider credential");
  EXPECT_EQ(delete_provider_profile(dir.path(), "x", store).error(), "Invalid provider profile ID");
  EXPECT_EQ(store.calls(Op::Read) + store.calls(Op::Save) + store.calls(Op::Remove), before);
  EXPECT_FALSE(fs::exists(dir.path() / "tarnel"));
}

}  // namespace
}  // namespace desktop::tarnel_provider
