/*
 * Pins down, through tables of accepted and refused inputs, what may be passed on to the desktop
 * and where the main view may go. URLs are filtered by scheme, file paths are resolved against the
 * open vault folders, reveal arguments are parsed from JSON, and navigation targets are judged by
 * their form. The functions are called independently of each other and share no state; the path
 * test works on real files in a temporary folder.
 */
#include "shell/opener.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using desktop::Json;
namespace test = desktop::test;
using desktop::shell::opener_allows_url;
using desktop::shell::opener_target;
using desktop::shell::reveal_paths;
using desktop::shell::navigation_stays;

TEST(Opener, HandsOnWebMailAndTelephoneAddressesOnly) {
  for (const char* url : {"https://example.test/a?b", "http://127.0.0.1:9/", "HTTPS://X", "mailto:a@b.test",
                          "tel:+49301234", "Tel:1"})
    EXPECT_TRUE(opener_allows_url(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "smb://host/share", "x-http://a",
                          "https", "://x", " https://x", "ht tp://x", "roverazer://open", "data:text/html,x", ""})
    EXPECT_FALSE(opener_allows_url(url)) << url;
}

TEST(Opener, OnlyExistingEntriesInsideAnOpenVault) {
  test::TempDir dir;
  const fs::path vault = dir.path() / "vault";
  fs::create_directories(vault / "sub");
  test::write_file(vault / "sub/a.pdf", "x");
  test::write_file(dir.path() / "outside.sh", "x");
  // The link lies inside the vault but its target does not, so its case passes only if links are
  // resolved before the path is compared with the scopes.
  fs::create_symlink(dir.path() / "outside.sh", vault / "link.sh");
  const std::vector<fs::path> scopes{vault};

  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {(vault / "sub/a.pdf").string(), true},
      {(vault / "sub").string(), true},
      {(vault / "sub/../sub/a.pdf").string(), true},
      {(vault / "missing.pdf").string(), false},
      {(vault / "../outside.sh").string(), false},
      {(vault / "link.sh").string(), false},  // a link out of the vault
      {(dir.path() / "outside.sh").string(), false},
      {"sub/a.pdf", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = opener_target(c.path, scopes);
    EXPECT_EQ(r.ok(), c.allowed) << c.path;
    // The message repeats the path as it was given, not the resolved form.
    if (!c.allowed) { EXPECT_EQ(r.error(), "Not allowed to open path " + c.path); }
  }
  // Without an open vault there is no scope to match, so even an existing file is refused.
  EXPECT_FALSE(opener_target((vault / "sub/a.pdf").string(), {}).ok());
}

TEST(Opener, RevealTakesAListOrOnePath) {
  EXPECT_EQ(reveal_paths(Json{{"paths", {"/a", "/b"}}}).value(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(reveal_paths(Json{{"path", "/a"}}).value(), (std::vector<std::string>{"/a"}));
  // Having neither key is an error, not an empty list; a list element that is no string is an
  // error too.
  EXPECT_FALSE(reveal_paths(Json::object()).ok());
  EXPECT_FALSE(reveal_paths(Json{{"paths", {1}}}).ok());
}

TEST(Opener, OnlyTheAppsOwnSchemesNavigateTheMainView) {
  const std::pair<const char*, bool> cases[] = {
      {"quill://localhost/index.html", true}, {"QUILL://localhost/", true}, {"pelmar-view://abc/x", true},
      {"asset://localhost/%2Fv%2Fa.pdf", true}, {"about:blank", true}, {"blob:quill://localhost/1", true},
      {"https://evil.example/", false}, {"http://127.0.0.1:9/", false}, {"javascript:alert(1)", false},
      {"data:text/html,<b>", false}, {"file:///etc/passwd", false}, {"mailto:a@b.example", false},
      {"quill:evil", false}, {"", false}, {"no scheme", false},
  };
  for (const auto& [url, stays] : cases) EXPECT_EQ(navigation_stays(url), stays) << url;
}
