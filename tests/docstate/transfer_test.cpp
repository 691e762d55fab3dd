/*
 * Tests downloads into the vault and uploads out of it against real HTTP servers on the loopback
 * interface. A fixture starts two of them on ports of their own, so that a redirect can lead to
 * another origin, and gives them routes that answer, fail, stall or never end. Most tests call the
 * transfer functions directly with a shared client, and the last one goes through the commands.
 * Handlers note the latest request under a mutex, and tests compare that record with what they
 * asked to be sent. Failed downloads must leave both the target and its folder as they were.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "docstate/attachments.h"
#include "fixture.h"

namespace desktop::docstate_test {
namespace {

// A loopback stand-in for an attachment host.
class Host {
 public:
  // Binds before the thread starts, so the port is known at once, and returns only when the server
  // is running. A request made right after construction cannot come too early.
  Host() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag goes up first, because the handlers of /endless and /stall loop until they see it.
  // Without it, stopping the server and joining the thread could wait for them for ever.
  ~Host() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Held by the handlers while they store the request details below, as they run on the server's
  // threads.
  std::mutex mu;
  httplib::Headers last_headers;
  std::string last_method, last_body;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the destructor sets it while handler threads are reading it.
  std::atomic<bool> stopping_{false};
};

class Transfers : public VaultCommands {
 protected:
  void SetUp() override {
    VaultCommands::SetUp();
    open_vault();
    // The 1500 is the 1.5 second time-out that /stall is meant to run into; it also keeps that
    // test short.
    auto c = http::Client::create({2000, 1500});
    ASSERT_TRUE(c.ok()) << c.error();
    client = *c;
    auto& s = host.server();
    s.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_header("ETag", "\"v1\"");
      res.set_content("hello", "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/nf", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not found", "text/plain");
    });
    s.Get("/e500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    s.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_content("part", "text/plain");
    });
    // 1500 characters of two bytes each make 3000 bytes, more than is kept of an error body.
    s.Get("/multibyte", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      std::string body;
      for (int i = 0; i < 1500; ++i) body += "\xc3\xa9";
      res.set_content(body, "text/plain");
    });
    // Sent without a Content-Length, so the byte count reported for it can only come from counting
    // what arrived.
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        sink.write("abc", 3);
        sink.write("def", 3);
        sink.done();
        return true;
      });
    });
    // Keeps sending until the client hangs up, which makes the write fail, or until the host shuts
    // down. A client that wanted the whole body would never finish.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        std::string block(4096, 'x');
        while (!host.stopping())
          if (!sink.write(block.data(), block.size())) return false;
        return false;
      });
    });
    // Sends two bytes and then falls silent with the connection open, so the download has started
    // when the time-out strikes.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("ab", 2);
        while (!host.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
    });
    // Three kinds of redirect: to the same origin, to the second host, which differs in its port,
    // and to a scheme that is not HTTP.
    s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    s.Get("/away", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/ok")); });
    s.Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    other.server().Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(other.mu);
      other.last_headers = req.headers;
      res.set_content("far", "text/plain");
    });
    // One handler serves PUT and POST, so the recorded method shows which one was sent. The 5000
    // bytes for /deny are more than an error text keeps.
    auto upload = [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      if (req.path == "/deny") {
        res.status = 403;
        res.set_content(std::string(5000, 'd'), "text/plain");
        return;
      }
      res.set_header("ETag", "\"up\"");
      res.set_content("ignored", "text/plain");
    };
    s.Put("/put", upload);
    s.Post("/put", upload);
    s.Put("/deny", upload);
  }

  void remember(const httplib::Request& req) {
    std::lock_guard lock(host.mu);
    host.last_headers = req.headers;
    host.last_method = req.method;
    host.last_body = req.body;
  }

  // A path that starts with '/' is joined to the first host's address; anything else, such as a
  // full URL, is passed on as it is. tree selects the rule for files outside attachments/.
  Result<Json> download(const std::string& path, const std::string& rel, Json headers = Json(),
                        std::optional<std::string> sha = std::nullopt, bool tree = false) {
    docstate::attachments::DownloadArgs a{path.starts_with("http") || path.empty() || path[0] != '/' ? path : host.url(path),
                                rel, std::move(headers), std::move(sha), tree};
    return docstate::attachments::download_to_vault(vault.path(), a, source());
  }

  docstate::attachments::ClientSource source() {
    return [this]() -> Result<std::shared_ptr<http::Client>> { return client; };
  }

  // Lists names that start with a dot, as the temporary file of a download does. The folder must
  // exist, or the iterator throws.
  std::vector<std::string> dot_files(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(vault.path() / folder))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    return out;
  }

  Host host;
  Host other;
  std::shared_ptr<http::Client> client;
};

TEST_F(Transfers, DownloadsStreamHashAndLand) {
  struct Case {
    std::string path;
    std::string body;
    int status;
  } cases[] = {{"/ok", "hello", 200}, {"/empty", "", 200}, {"/chunked", "abcdef", 200}, {"/partial", "part", 206}};
  // All rounds write to the same target, so from the second on a finished download also has to
  // replace an existing file. The folders on the way are created by the first.
  for (const auto& c : cases) {
    auto r = download(c.path, "attachments/new/sub/x.bin");
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, (Json{{"status", c.status}, {"bytes", c.body.size()}, {"sha256", sha256_hex(c.body)}})) << c.path;
    EXPECT_EQ(vault.read("attachments/new/sub/x.bin"), c.body);
  }
  std::string upper = sha256_hex("hello");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // An expected hash in upper-case hex matches here, so this comparison ignores case.
  EXPECT_TRUE(download("/ok", "attachments/y.bin", Json(), upper).ok());
  EXPECT_TRUE(download("/ok", "docs/a.pdf", Json(), std::string(), true).ok());
  EXPECT_EQ(vault.read("docs/a.pdf"), "hello");
  EXPECT_TRUE(dot_files("attachments/new/sub").empty());
}

TEST_F(Transfers, DownloadFailuresLeaveTheTargetAlone) {
  vault.write("attachments/x.bin", "old");
  // The target exists with old content before each try. /e500 sends no body, so its message ends
  // after the space. The 63-digit hash is one digit short and can never match, which makes the
  // download fail after its bytes have arrived.
  struct Case {
    std::string path;
    std::optional<std::string> sha;
    std::string error;
  } cases[] = {
      {"/nf", std::nullopt, "download failed: HTTP 404 not found"},
      {"/e500", std::nullopt, "download failed: HTTP 500 "},
      {"/ok", std::string(63, 'a'), "downloaded bytes hash to " + sha256_hex("hello") + ", expected " + std::string(63, 'a')},
      {"/ftp", std::nullopt, "download failed: URL scheme is not http or https"},
  };
  for (const auto& c : cases) {
    auto r = download(c.path, "attachments/x.bin", Json(), c.sha);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(vault.read("attachments/x.bin"), "old");
  }
  // The same text as for the redirect to ftp: the scheme rule holds for the first URL and for
  // where a redirect leads.
  EXPECT_EQ(download("file:///etc/passwd", "attachments/x.bin").error(),
            "download failed: URL scheme is not http or https");
  // Without the tree flag a path must lie under attachments/, and with it such a path is refused.
  EXPECT_EQ(download("/ok", "notes/a.png").error(), "invalid attachment path");
  EXPECT_EQ(download("/ok", "attachments/a.png", Json(), std::nullopt, true).error(), "invalid tree binary path");
  // A line break in a value could start another header, so the value is refused and the message
  // names only the header.
  EXPECT_EQ(download("/ok", "attachments/a.png", Json{{"X-Key", "a\nb"}}).error(), "invalid value for header X-Key");
  EXPECT_EQ(download("/ok", "attachments/a.png", Json{{"bad name", "v"}}).error(), "invalid header name: bad name");
  EXPECT_TRUE(dot_files("attachments").empty());
  // A linked folder on the way is refused before any request.
  desktop::test::TempDir outside;
  fs::create_symlink(outside.path(), vault.path() / "attachments/out");
  EXPECT_EQ(download("/ok", "attachments/out/x.bin").error(),
            "This path is a symbolic link. ORLA Quill syncs regular files only. (attachments/out/x.bin)");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Transfers, ErrorBodiesAreReadOnlyAsFarAsKept) {
  // Reading on would end in the client's 1.5 s time-out, not in this text.
  auto r = download("/endless", "attachments/x.bin");
  ASSERT_FALSE(r.ok());
  // The first block alone has 4096 bytes; 2048 of them are kept and reading stops there.
  EXPECT_EQ(r.error(), "download failed: HTTP 500 " + std::string(2048, 'x'));
  r = download("/multibyte", "attachments/x.bin");
  std::string expected;
  // 1024 two-byte characters are again 2048 bytes, so the limit counts bytes and not characters.
  for (int i = 0; i < 1024; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(r.error(), "download failed: HTTP 403 " + expected);
}

TEST_F(Transfers, AStalledBodyTimesOutAndLeavesNoTemporaryFile) {
  auto r = download("/stall", "attachments/s.bin");
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, as the wording behind it comes from the HTTP client.
  EXPECT_TRUE(r.error().starts_with("download failed: ")) << r.error();
  EXPECT_FALSE(fs::exists(vault.path() / "attachments/s.bin"));
  EXPECT_TRUE(dot_files("attachments").empty());
}

TEST_F(Transfers, RedirectsKeepTheCallersHeadersAtTheirOrigin) {
  ASSERT_TRUE(download("/same", "attachments/a.bin", Json{{"Authorization", "Bearer t"}}).ok());
  // The redirect stays on the same host and port, so the header is sent again with the second
  // request.
  EXPECT_EQ(host.last_headers.count("Authorization"), 1u);
  auto r = download("/away", "attachments/b.bin", Json{{"Authorization", "Bearer t"}, {"X-Api-Key", "k"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(vault.read("attachments/b.bin"), "far");
  // The other port is another origin. Both headers must be dropped there, X-Api-Key too, since a
  // caller's header of any name may carry a credential.
  EXPECT_EQ(other.last_headers.count("Authorization"), 0u);
  EXPECT_EQ(other.last_headers.count("X-Api-Key"), 0u);
}

TEST_F(Transfers, UploadsSendTheRangeAndReportTheAnswer) {
  std::string content;
  // Byte i is the last digit of i, so a body that starts at the wrong place shows a shifted
  // pattern.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('0' + i % 10);
  vault.write("notes/a.md", content);
  auto up = [&](std::optional<docstate::attachments::ByteRange> range, std::string path = "/put",
                std::optional<std::string> method = std::nullopt, Json headers = Json()) {
    docstate::attachments::UploadArgs a{"notes/a.md", host.url(path), std::move(method), std::move(headers), range};
    return docstate::attachments::upload_from_vault(vault.path(), a, source());
  };
  // The end is not part of the range: 0..10 sends ten bytes.
  auto r = up(docstate::attachments::ByteRange{0, 10});
  ASSERT_TRUE(r.ok()) << r.error();
  // The ETag keeps its quotes, and the body of a successful answer is not reported.
  EXPECT_EQ(*r, (Json{{"status", 200}, {"etag", "\"up\""}, {"error", nullptr}}));
  EXPECT_EQ(host.last_method, "PUT");
  EXPECT_EQ(host.last_body, content.substr(0, 10));
  // The length announced is that of the range and not the 100 bytes of the file.
  EXPECT_EQ(host.last_headers.find("Content-Length")->second, "10");
  // An end equal to the file size is the highest allowed; 101 is refused below.
  ASSERT_TRUE(up(docstate::attachments::ByteRange{90, 100}, "/put", "POST").ok());
  EXPECT_EQ(host.last_method, "POST");
  EXPECT_EQ(host.last_body, content.substr(90));
  ASSERT_TRUE(up(std::nullopt).ok());
  EXPECT_EQ(host.last_body, content);
  // An empty range is valid and sends an empty body.
  ASSERT_TRUE(up(docstate::attachments::ByteRange{5, 5}).ok());
  EXPECT_EQ(host.last_body, "");
  // The caller's content-length stands alone.
  ASSERT_TRUE(up(docstate::attachments::ByteRange{0, 3}, "/put", std::nullopt, Json{{"content-LENGTH", "3"}}).ok());
  EXPECT_EQ(host.last_headers.count("Content-Length"), 1u);  // names compare without case
  EXPECT_EQ(host.last_body, "012");

  r = up(std::nullopt, "/deny");
  ASSERT_TRUE(r.ok()) << r.error();
  // An answer with an error status is still a result here, with the start of its body as the error
  // text. A download treats the same status as a failure.
  EXPECT_EQ((*r)["status"], 403);
  EXPECT_EQ((*r)["error"], std::string(2048, 'd'));

  EXPECT_EQ(up(docstate::attachments::ByteRange{90, 101}).error(), "range 90..101 is outside notes/a.md (100 bytes)");
  // A start behind the end is refused too; taken as an unsigned length, 4 - 5 would become huge.
  EXPECT_EQ(up(docstate::attachments::ByteRange{5, 4}).error(), "range 5..4 is outside notes/a.md (100 bytes)");
  EXPECT_EQ(up(std::nullopt, "/put", std::string()).error(), "invalid HTTP method: ");
  docstate::attachments::UploadArgs folder{"notes", host.url("/put"), std::nullopt, Json(), std::nullopt};
  EXPECT_EQ(docstate::attachments::upload_from_vault(vault.path(), folder, source()).error(), "not a file");
  docstate::attachments::UploadArgs refused{"notes/a.md", "http://127.0.0.1:1/x", std::nullopt, Json(), std::nullopt};
  // When the request gets no HTTP answer there is no status to report, so the upload itself fails.
  EXPECT_TRUE(docstate::attachments::upload_from_vault(vault.path(), refused, source()).error().starts_with("upload failed: "));
}

TEST_F(Transfers, TheCommandsRunTheTransfers) {
  // This file is also the source of the upload further down.
  Json d = json_of(call("download_attachment", {{"url", host.url("/ok")}, {"relPath", "attachments/c.bin"}}));
  EXPECT_EQ(d["sha256"], sha256_hex("hello"));
  // Header values must be strings. The number is refused while the arguments are read, and the
  // message names the argument and the command.
  EXPECT_EQ(error_of(call("download_attachment", {{"url", host.url("/ok")}, {"relPath", "attachments/c.bin"},
                                                  {"headers", {{"a", 1}}}})),
            "invalid args `headers` for command `download_attachment`: invalid type: integer `1`, expected a string");
  // In JSON the range is an array of start and end, so [0, 2] sends "he" from the downloaded
  // "hello".
  Json u = json_of(call("upload_attachment", {{"relPath", "attachments/c.bin"}, {"url", host.url("/put")},
                                              {"range", {0, 2}}}));
  EXPECT_EQ(u["status"], 200);
  EXPECT_EQ(host.last_body, "he");
}

}  // namespace
}  // namespace desktop::docstate_test
