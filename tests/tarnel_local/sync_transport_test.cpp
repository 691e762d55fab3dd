/*
 * Pins down which server URLs, session tokens, request URLs and manifests sync accepts, and the
 * exact error text when it refuses. Tables feed one input per row and compare the outcome with
 * literal text, so rewording a message breaks them. A server URL that passed its check is the
 * input for building endpoint and file URLs, while manifests are tested in two steps, decoding the
 * JSON and then checking the entries. The tests make no request themselves; the HTTP client is
 * examined through its options alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnel_local/sync_transport.h"

namespace desktop::test {
namespace {

using namespace tarnel_local;

constexpr const char* kHost = "sync.example.org";
// Upper case on purpose: the URLs expected further down carry the same id in lower case.
constexpr const char* kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kInvalid = "Invalid Tarnel server URL";
// Also the expected answer for a percent-encoded host and for a URL with nothing after the scheme,
// not just for a user name and password.
constexpr const char* kUser = "Tarnel server URL cannot contain user information";
constexpr const char* kPath = "Tarnel server URL cannot contain a path";
constexpr const char* kCreds = "Tarnel server URL cannot contain credentials or query data";
constexpr const char* kRefused = "Sync accepts only the approved HTTPS server or explicit loopback tests";

TEST(SyncServerUrl, AcceptedShapesAndRefusals) {
  struct Case {
    std::string url;
    std::string result;  // the accepted URL's text, or the error
  } cases[] = {
      {"https://sync.example.org/", "https://sync.example.org"},
      {"https://SYNC.example.org", "https://sync.example.org"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"https://sync.example.org:443", kRefused},
      {"https://sync.example.org/api", kPath},
      {"https://sync.example.org//", kPath},
      {"http://127.0.0.1", kRefused},
      {"http://127.0.0.1:80", kRefused},
      {"http://localhost:8080", kRefused},
      {"https://127.0.0.1:8443", kRefused},
      {"http://sync.example.org:8080", kRefused},
      {"ftp://127.0.0.1:8080", kRefused},
      {"https://evil.example.org", kRefused},
      {"https://sync.example.org.evil.net", kRefused},
      {"https://user:pw@sync.example.org", kUser},
      {"https://sync%2Eexample.org", kUser},
      {"https://", kUser},
      {"https://sync.example.org ", kInvalid},
      {" https://sync.example.org", kInvalid},
      {"https://sync.example.org?x=1", kInvalid},
      {"https://sync.example.org#x", kInvalid},
      {"sync.example.org", kInvalid},
      {"", kInvalid},
      {"https://" + std::string(505, 'a'), kInvalid},
      {"http://127.0.0.1:99999", kInvalid},
      {"http://127.0.0.1:8080\\x", kRefused},
      {"https://sync.example.org:", kRefused},
  };
  for (const auto& c : cases) {
    auto r = check_server_url(c.url, kHost);
    // One column serves both outcomes; href() shows the normalised form, with the host in lower
    // case and the trailing slash gone.
    EXPECT_EQ(r.ok() ? r->href() : r.error(), c.result) << c.url;
  }
}

// An empty approved host must not match anything, yet a loopback URL with a port still works.
TEST(SyncServerUrl, NoApprovedHostLeavesOnlyLoopback) {
  EXPECT_EQ(check_server_url("https://sync.example.org", "").error(), kRefused);
  EXPECT_TRUE(check_server_url("http://127.0.0.1:9000", "").ok());
  // The one-argument call falls back on the configured host, so its refusal can be expected only
  // where none is configured.
  if (approved_sync_host().empty()) {
    EXPECT_EQ(check_server_url("https://sync.example.org").error(), kRefused);
  }
}

TEST(SyncSessionToken, Rules) {
  EXPECT_EQ(*check_session_token("abc.DEF-123"), "Bearer abc.DEF-123");
  // 4096 characters is the longest accepted token; the list below starts its length check at 4097.
  EXPECT_TRUE(check_session_token(std::string(4096, 't')).ok());
  // The NUL case passes its length, because a plain literal would end at the NUL and test the
  // harmless token "a". Spaces, control characters, DEL and non-ASCII bytes are refused, which
  // keeps a token from breaking up the header value it is placed in.
  const std::string refused[] = {"", std::string(4097, 't'), "a b", "tok\n", " tok", "a\tb", "a\x7f", "a\x01",
                                 std::string("a\0b", 3), "caf\xc3\xa9"};
  for (const auto& tok : refused) EXPECT_EQ(check_session_token(tok).error(), "Invalid Tarnel session token") << tok;
}

TEST(SyncUrls, EndpointsAndFileUrls) {
  // The trailing slash is given so that the URLs below show it is not doubled before "api".
  auto server = check_server_url("http://127.0.0.1:8080/", kHost);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(*sync_endpoint(*server, kId, SyncResource::Manifest),
            "http://127.0.0.1:8080/api/tarnel/projects/0f8fad5b-d9cb-469f-a165-70867728950e/files");
  EXPECT_EQ(sync_endpoint(*server, "not-a-uuid", SyncResource::File).error(), "Ungültige Projekt-ID");

  const std::string file = "http://127.0.0.1:8080/api/tarnel/projects/0f8fad5b-d9cb-469f-a165-70867728950e/file";
  struct Case {
    std::string path;
    // 64 bits wide so that a row can hold 2^31, one more than the largest accepted revision,
    // 2147483647.
    std::uint64_t revision;
    std::string result;
  } cases[] = {
      {"docs/my notes.md", 0, file + "?path=docs%2Fmy+notes.md&expectedRevision=0"},
      {"a&b=c+d%.md", 2'147'483'647, file + "?path=a%26b%3Dc%2Bd%25.md&expectedRevision=2147483647"},
      {"caf\xc3\xa9-_~.md", 12, file + "?path=caf%C3%A9-_%7E.md&expectedRevision=12"},
      {"a.md", 2'147'483'648ULL, "Invalid sync revision"},
      {"../x", 1, "Invalid sync path"},
      {"/etc/x", 1, "Invalid sync path"},
      {"a/../b", 1, "Invalid sync path"},
      {"a\\b", 1, "Invalid sync path"},
      {std::string("a\0b", 3), 1, "Invalid sync path"},
      {"a\x01" "b", 1, "Invalid sync path"},
      {".env", 1, "Invalid sync path"},
  };
  // Paths are form-encoded into the query: a space becomes "+", a real "+" becomes %2B, "/"
  // becomes %2F and "~" becomes %7E. Revision 0 is valid here, although a manifest entry with
  // revision 0 is refused.
  for (const auto& c : cases) {
    auto r = sync_file_url(*server, kId, c.path, c.revision);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.path;
  }
}

// Repeats one character to the length of a SHA-256 in hex; 'a' gives a well-formed digest, 'A' one
// that is refused for its case.
std::string sha(char c) { return std::string(64, c); }

TEST(SyncManifest, ChecksInOrder) {
  // The same visible name in two encodings: a single code point for the accented letter here, a
  // plain "e" plus a combining accent below. Both reduce to one key, so a manifest listing the two
  // has a duplicate.
  const std::string nfc = "Caf\xc3\xa9.md";
  const std::string nfd = "Cafe\xcc\x81.md";
  const std::uint64_t mib100 = 104'857'600;
  struct Case {
    std::string name;
    std::vector<RemoteFile> files;
    std::string error;  // "" when accepted
  };
  std::vector<RemoteFile> full;
  for (int i = 0; i < 20; ++i) full.push_back({"f" + std::to_string(i), mib100, sha('a'), 1});
  // 20 files of 104,857,600 bytes make 2,097,152,000; this one adds the remaining 50,331,648 to
  // reach 2 GiB exactly.
  full.push_back({"rest", 2'147'483'648ULL - 20 * mib100, sha('a'), 1});
  auto over = full;
  // The last file stays far below 100 MiB, so just the total can be at fault.
  over.back().size += 1;
  std::vector<RemoteFile> many(10'000);
  // One byte per file keeps the total small, so the count is the only limit in play.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {"m/" + std::to_string(i), 1, sha('b'), 2};
  auto too_many = many;
  too_many.push_back({"m/x", 1, sha('b'), 2});
  const char* excluded = "Server manifest contains an excluded path";
  const char* metadata = "Server manifest contains invalid file metadata";
  Case cases[] = {
      {"empty", {}, ""},
      {"exactly 2 GiB", full, ""},
      {"2 GiB + 1", over, "Server manifest exceeds its size limit"},
      {"10,000", many, ""},
      {"10,001", too_many, "Server manifest contains too many files"},
      {"nfc twins", {{nfc, 1, sha('a'), 1}, {nfd, 1, sha('a'), 1}}, "Server manifest contains duplicate paths"},
      {"same twice", {{"a.md", 1, sha('a'), 1}, {"a.md", 1, sha('a'), 2}}, "Server manifest contains duplicate paths"},
      {"dotdot", {{"../x", 1, sha('a'), 1}}, excluded},
      {"absolute", {{"/etc/x", 1, sha('a'), 1}}, excluded},
      {"inner dotdot", {{"a/../b", 1, sha('a'), 1}}, excluded},
      {"backslash", {{"a\\b", 1, sha('a'), 1}}, excluded},
      {"nul", {{std::string("a\0b", 3), 1, sha('a'), 1}}, excluded},
      {"control", {{"a\x1f" "b", 1, sha('a'), 1}}, excluded},
      {"upper digest", {{"a", 1, sha('A'), 1}}, metadata},
      {"short digest", {{"a", 1, sha('a').substr(1), 1}}, metadata},
      {"revision 0", {{"a", 1, sha('a'), 0}}, metadata},
      {"revision 2^31", {{"a", 1, sha('a'), 2'147'483'648ULL}}, metadata},
      {"size 100 MiB + 1", {{"a", mib100 + 1, sha('a'), 1}}, metadata},
      // An excluded path is reported before bad metadata of the same entry.
      {"order", {{".env", 1, "x", 0}}, excluded},
  };
  for (const auto& c : cases) {
    auto r = check_manifest(c.files);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.name;
  }
  // A server path not in canonical form is keyed canonically and keeps its text.
  auto r = check_manifest({{nfd, 3, sha('c'), 9}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->begin()->first, nfc);
  EXPECT_EQ(r->begin()->second.path, nfd);
  EXPECT_EQ(r->begin()->second.revision, 9u);
}

TEST(SyncManifest, DecodingRefusesBadShapes) {
  const std::string s = sha('a');
  // The unknown keys "mtime" and "next" are there to show that extra fields are tolerated.
  auto good = decode_manifest(R"({"files":[{"path":"a.md","size":3,"sha256":")" + s +
                              R"(","revision":2,"mtime":5}],"next":null})");
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].size, 3u);
  // Repeated keys are refused at both levels instead of letting the last one win. The huge size is
  // 2^64, one more than an unsigned 64-bit integer can hold.
  const std::string bad[] = {
      "",
      "[]",
      R"({"files":{}})",
      R"({"other":[]})",
      R"({"files":[],"files":[]})",
      R"({"files":[{"path":"a","path":"b","size":1,"sha256":"x","revision":1}]})",
      R"({"files":[{"size":1,"sha256":"x","revision":1}]})",
      R"({"files":[{"path":1,"size":1,"sha256":"x","revision":1}]})",
      R"({"files":[{"path":"a","size":-1,"sha256":"x","revision":1}]})",
      R"({"files":[{"path":"a","size":1.5,"sha256":"x","revision":1}]})",
      R"({"files":[{"path":"a","size":18446744073709551616,"sha256":"x","revision":1}]})",
      R"({"files":[{"path":"a","size":1,"sha256":"x","revision":"1"}]})",
      R"({"files":[null]})",
  };
  for (const auto& body : bad)
    EXPECT_EQ(decode_manifest(body).error(), "Tarnel server returned an invalid manifest") << body;
}

TEST(SyncHttpClient, OneSharedClientWithTheSyncOptions) {
  auto a = sync_http_client();
  auto b = sync_http_client();
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares addresses: both calls must hand out the same client object, not two with equal
  // options.
  EXPECT_EQ(a->get(), b->get());
  const auto& o = (*a)->options();
  EXPECT_EQ(o.connect_timeout_ms, 10'000);
  // 900,000 ms is 15 minutes for a whole transfer, against 10 seconds for connecting.
  EXPECT_EQ(o.total_timeout_ms, 900'000);
  EXPECT_EQ(o.proxy, http::ProxyMode::None);
}

}  // namespace
}  // namespace desktop::test
