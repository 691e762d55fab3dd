/*
 * Follows an embedded asset from its compressed bytes to a served page. Small tables made with
 * compress are used to check exact lookup, decompression, content types and the mapping of request
 * paths, and then AppContext::serve, which joins these and adds the policy to pages. The last test
 * reads the table linked into the program and works out its script hashes again with
 * sha256_source, since a hash that differs from the script's bytes would make the browser block
 * that script.
 */
#include "shell/assets.h"

#include "shell/app_config.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace desktop::shell {
namespace {

// Sizes the buffer for the worst case; n goes in as the capacity and comes back as the length
// written. The final resize matters, because brotli_decompress refuses a stream with bytes left
// after its end.
std::vector<std::uint8_t> compress(std::string_view s) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

// Writes a digest the way a policy lists it, quotes included. The 32 bytes become 44 base64
// characters and a terminating zero, which fit the 64-byte buffer.
std::string sha256_source(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b[64];
  int len = EVP_EncodeBlock(b, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), len) + "'";
}

TEST(AssetTable, LooksUpExactPathsAndDecompresses) {
  auto index = compress("<html></html>");
  auto script = compress(std::string(100000, 'x'));
  // Entries are given as pointer and size, so the compressed vectors are locals declared before
  // the table and outlive it.
  EmbeddedAssetTable t({{"/index.html", index.data(), index.size()}, {"/assets/a.js", script.data(), script.size()}},
                       {"'sha256-a'"}, {{"/index.html", {"'sha256-i'"}}});
  ASSERT_NE(t.find("/index.html"), nullptr);
  // Near misses find nothing: a shortened name, a missing leading slash, a bare directory.
  EXPECT_EQ(t.find("/index.htm"), nullptr);
  EXPECT_EQ(t.find("index.html"), nullptr);
  EXPECT_EQ(t.find("/assets/"), nullptr);
  auto body = t.read("/assets/a.js");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 100000u);
  EXPECT_FALSE(t.read("/missing.js"));
  ASSERT_NE(t.inline_script_hashes("/index.html"), nullptr);
  EXPECT_EQ(t.inline_script_hashes("/assets/a.js"), nullptr);
}

TEST(AssetTable, RefusesBrokenStreams) {
  auto good = compress("hello");
  // One byte short and one byte too many must both fail; a partial result would otherwise pass for
  // a whole asset.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x42);
  EXPECT_TRUE(brotli_decompress(good));
  EXPECT_FALSE(brotli_decompress(truncated));
  EXPECT_FALSE(brotli_decompress(trailing));
}

TEST(AssetTable, ContentTypeFromExtension) {
  // The extension is matched whatever its case, and a dot counts only in the last segment:
  // "/dir.d/file" has no extension and falls back to octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-AB12.js", "text/javascript"},
      {"/assets/WORKER.MJS", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/font.woff", "font/woff"},
      {"/dashboard-thumbnails/a.webp", "image/webp"},
      {"/orla-quill-icon.png", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/dashboard-templates/SOURCES.json", "application/json"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetTable, RequestPathToTablePath) {
  // Query and fragment are dropped and escapes decoded before the path is judged, so "%2e%2e" is
  // refused just as ".." is. Bad hex, a zero byte, a backslash, invalid UTF-8 and empty segments
  // also give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "/index.html"},
      {"/?token=x", "/index.html"},
      {"/assets/a.js?v=1#frag", "/assets/a.js"},
      {"/a%20b.png", "/a b.png"},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"/assets/%2e%2e/index.html", std::nullopt},
      {"/./index.html", std::nullopt},
      {"//index.html", std::nullopt},
      {"/assets//a.js", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},
      {"/%zz", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/%ff", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asset_path_for_url(in), want) << in;
}

TEST(AssetTable, ServesPagesWithTheirPolicy) {
  auto index = compress("<html>page</html>");
  auto script = compress("console.log(1)");
  EmbeddedAssetTable t({{"/index.html", index.data(), index.size()}, {"/assets/a.js", script.data(), script.size()}},
                       {"'sha256-a'"}, {{"/index.html", {"'sha256-i'"}}});
  AppContext c = generate_context(t);
  auto page = c.serve(HostOrigins::gtk(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  // Served pages gain a charset and a policy; the script below keeps its bare type and has an
  // empty csp.
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()), "<html>page</html>");
  EXPECT_NE(page->csp.find("script-src 'self' 'sha256-a' 'sha256-i';"), std::string::npos);
  auto js = c.serve(HostOrigins::gtk(), "/assets/a.js?x");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_TRUE(js->csp.empty());
  EXPECT_FALSE(c.serve(HostOrigins::gtk(), "/assets/b.js"));
  EXPECT_FALSE(c.serve(HostOrigins::gtk(), "/assets/../index.html"));
}

// The table linked into the program: every script hashed, and the page's
// inline theme script hashed exactly as written.
TEST(AssetTable, BuiltinHashesMatchTheShippedScripts) {
  const auto& t = EmbeddedAssetTable::builtin();
  if (t.size() == 0) GTEST_SKIP() << "front end not built";
  size_t scripts = 0;
  for (const auto& e : t.entries()) {
    if (content_type_for(e.path) != "text/javascript") continue;
    ++scripts;
    auto body = t.read(e.path);
    ASSERT_TRUE(body) << e.path;
    auto h = sha256_source(std::string(body->begin(), body->end()));
    const auto& g = t.global_script_hashes();
    EXPECT_NE(std::find(g.begin(), g.end(), h), g.end()) << e.path;
  }
  // With every script found above, equal counts rule out a hash that has no script behind it.
  EXPECT_EQ(t.global_script_hashes().size(), scripts);

  auto page = t.read("/index.html");
  ASSERT_TRUE(page);
  std::string html(page->begin(), page->end());
  auto open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  auto close = html.find("</script>", open);
  // The 8 is the length of "<script>". The hash covers exactly the text between the tags,
  // whitespace included, as the added space below shows.
  std::string inline_script = html.substr(open + 8, close - open - 8);
  ASSERT_NE(inline_script.find("wmt-theme"), std::string::npos);
  const auto* hashes = t.inline_script_hashes("/index.html");
  ASSERT_NE(hashes, nullptr);
  ASSERT_EQ(hashes->size(), 1u);
  EXPECT_EQ((*hashes)[0], sha256_source(inline_script));
  EXPECT_NE((*hashes)[0], sha256_source(inline_script + " "));
}

}  // namespace
}  // namespace desktop::shell
