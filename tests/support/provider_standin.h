// A loopback stand-in of a model provider's API (models list and streamed
// chat completions), HTTP or HTTPS, scripted per path by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace desktop::test {

struct Script {
  int status = 200;
  std::optional<std::string> content_type = std::string("text/event-stream");
  std::vector<std::string> pieces;          // the body, written piece by piece
  std::chrono::milliseconds head_delay{0};  // before the head goes out
  std::chrono::milliseconds first_byte_delay{0};
  std::chrono::milliseconds piece_delay{0};  // between pieces
  bool drip = false;                         // one byte a write
  bool endless_drip = false;                 // repeat the last piece until the client leaves
  bool hold_open = false;                    // keep the connection after the last piece
  bool cut = false;                          // drop the connection instead of ending the body
  std::optional<std::uint64_t> content_length;  // announced instead of chunked
};

struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestCertificates {
  std::filesystem::path ca, cert, key;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir);

class ProviderStandIn {
 public:
  // Plain HTTP, or HTTPS with `certs`.
  explicit ProviderStandIn(const TestCertificates* certs = nullptr);
  ~ProviderStandIn();
  ProviderStandIn(const ProviderStandIn&) = delete;
  ProviderStandIn& operator=(const ProviderStandIn&) = delete;

  // "/v1/chat/completions" or "/v1/models".
  void script(const std::string& path, Script s);
  std::string base() const;  // scheme://127.0.0.1:port/v1
  int port() const { return port_; }

  std::vector<SeenRequest> requests();
  // Time the first body piece of the latest response went out.
  std::chrono::steady_clock::time_point first_piece_sent() const { return first_piece_.load(); }

 private:
  void serve(const std::string& path, const void* req, void* res);
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<SeenRequest> seen_;
  std::atomic<std::chrono::steady_clock::time_point> first_piece_{};
};

// SSE helpers.
std::string sse(const std::string& data, const std::string& eol = "\n");
std::string delta_chunk(const std::string& content);

}  // namespace desktop::test
