// A small HTTP client on libcurl's multi interface: streamed request and
// response bodies, connect and overall time-outs, waits that can be
// cancelled, no content decoding, never redirects on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace desktop::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ProxyMode {
  Environment,  // the proxy variables of the environment, as curl reads them
  None,         // never a proxy, whatever the environment says
};

// One option set for every client of the process.
struct ClientOptions {
  std::int64_t connect_timeout_ms = 30'000;
  std::int64_t total_timeout_ms = 1'800'000;
  ProxyMode proxy = ProxyMode::Environment;
  // Extra trust anchors (PEM file); only tests set it.
  std::string ca_file;
};

// Stops a running exchange from any thread; the transfer wakes at once.
class AbortSignal {
 public:
  void abort();
  bool aborted() const { return flag_.load(); }

 private:
  friend class Client;
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  void* multi_ = nullptr;  // the waiting transfer, while there is one
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; an empty value is sent empty
  // A body is sent when set: `body_length` bytes pulled through `read_body`,
  // which fills the buffer and answers the bytes written (0 = end, -1 = fail).
  std::function<std::int64_t(std::uint8_t* buf, std::size_t cap)> read_body;
  // Sent as content-length unless `headers` carries one (curl then adds none).
  std::uint64_t body_length = 0;
};

// One line of a response head as the transfer hands it over: the blank line
// that ends a head, a status line that starts one (dropping the fields of an
// earlier, informational head), or a field appended to `pending`.
enum class HeadLine { End, Status, Field, Other };
HeadLine read_head_line(std::string_view line, Headers& pending);

struct ResponseHead {
  int status = 0;
  Headers headers;           // of the final response, in arrival order
  std::string redirect_url;  // resolved Location of a 3xx, when any

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// What to do with the body once the head has arrived.
enum class BodyAction { Read, Stop };

struct Handlers {
  // Called once the final head is complete (before any body byte); a failure
  // of an exchange whose head never came is a failure to get a response.
  std::function<BodyAction(const ResponseHead&)> on_head;
  // Each received chunk; false stops reading (not an error).
  std::function<bool(std::span<const std::uint8_t>)> on_data;
};

// http and https URLs only; the message names what is wrong.
Status check_http_url(std::string_view url);
// Scheme, host and port of an absolute URL ("" when unreadable).
std::string url_origin(std::string_view url);

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange. Errors: no response, a failed transfer or time-out,
  // a body that could not be read, `cancel` becoming true (seen within
  // 100 ms) or `abort` being signalled (seen at once).
  Result<ResponseHead> perform(const Request& req, const Handlers& handlers,
                               const std::atomic<bool>* cancel = nullptr, AbortSignal* abort = nullptr);

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options);
  struct Shared;
  ClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

// The longest prefix of at most `max` bytes that ends on a character
// boundary of a valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max);

// Reads at most `max` body bytes into `out`; used for error bodies, so an
// endless body never grows memory. Answers the action for the head.
struct CappedBody {
  std::string bytes;
  std::size_t max = 2048;
  bool add(std::span<const std::uint8_t> chunk);
  // Lossy text of what was kept, cut to `max` bytes on a character boundary.
  std::string text() const;
};

}  // namespace desktop::http
