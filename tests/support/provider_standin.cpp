/*
 * Serves scripted answers from a loopback HTTP or HTTPS server on a thread of its own. `script`
 * stores an answer for a path; `serve` records the request, copies that answer under `mu_` and
 * installs a writer that sends the body at the scripted pace. Timed pauses wait on `stop_cv_`, so
 * the destructor can set `stopping_`, wake them and join without sitting out the delays. The
 * certificate helper supplies the files for HTTPS, and the text helpers at the end build body
 * pieces for scripts.
 */
#include "support/provider_standin.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

namespace desktop::test {

namespace fs = std::filesystem;

// Makes a self-signed CA, then a server key and request, then an extension file, and signs the
// request with the CA. The address goes into `subjectAltName` because TLS clients match an IP
// address there. The file names set here must agree with those in the command.
TestCertificates make_test_certificates(const fs::path& dir) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  const std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=quill-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1";
  // The steps are joined by `&&`, so one failure gives a non-zero status; openssl's own messages
  // are discarded.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
  return c;
}

ProviderStandIn::ProviderStandIn(const TestCertificates* certs) : tls_(certs != nullptr) {
  if (certs) {
    // `SSLServer` derives from `Server`, so the set-up below serves both kinds.
    server_ = std::make_unique<httplib::SSLServer>(certs->cert.c_str(), certs->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Limits a connection to one request, so each new request needs a fresh connection.
  server_->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req.path, &req, &res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding is separate from listening so that the system-chosen port is known before the thread
  // starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The wait that follows lets callers connect as soon as the constructor returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProviderStandIn::~ProviderStandIn() {
  {
    // Setting the flag under the lock means a pause that has just tested it but is not yet asleep
    // cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

void ProviderStandIn::script(const std::string& path, Script s) {
  std::lock_guard lock(mu_);
  scripts_[path] = std::move(s);
}

std::string ProviderStandIn::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/v1";
}

std::vector<SeenRequest> ProviderStandIn::requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

// The untyped pointers let the header get by with a forward declaration of `httplib::Server`; the
// handler passes a request and a response, in that order.
void ProviderStandIn::serve(const std::string& path, const void* req_p, void* res_p) {
  const auto& req = *static_cast<const httplib::Request*>(req_p);
  auto& res = *static_cast<httplib::Response*>(res_p);
  Script s;
  {
    std::lock_guard lock(mu_);
    SeenRequest seen{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      // `tolower` is undefined for negative values, hence the cast through unsigned char.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      seen.headers[name] = v;
    }
    // Recorded before the lookup, so a request to an unscripted path also appears in `requests()`
    // although it gets a 404.
    seen_.push_back(std::move(seen));
    auto it = scripts_.find(path);
    if (it == scripts_.end()) {
      res.status = 404;
      return;
    }
    // Works on a copy, so the delays run without holding the lock and a later `script` call does
    // not alter an answer under way.
    s = it->second;
  }
  if (s.head_delay.count() > 0) {
    std::unique_lock lock(mu_);
    stop_cv_.wait_for(lock, s.head_delay, [&] { return stopping_; });
  }
  res.status = s.status;
  const std::string type = s.content_type.value_or("");
  if (!s.content_type) res.headers.erase("Content-Type");
  // The writer: pieces (or single bytes) with the scripted pauses.
  auto writer = [this, s](httplib::DataSink& sink) -> bool {
    auto pause = [&](std::chrono::milliseconds d) {
      if (d.count() <= 0) return !stopping_;
      std::unique_lock lock(mu_);
      // `wait_for` returns the predicate's value, which is true when stopping; the negation turns
      // that into "carry on" after a normal timeout.
      return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
    };
    if (!pause(s.first_byte_delay)) return false;
    bool first = true;
    auto put = [&](const char* p, std::size_t n) {
      if (first) {
        first_piece_.store(std::chrono::steady_clock::now());
        first = false;
      }
      // httplib leaves the writer unset once the client has gone.
      return sink.write && sink.write(p, n);
    };
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
      const auto& piece = s.pieces[i];
      if (i > 0 && !pause(s.piece_delay)) return false;
      // A piece `abc` goes out as three writes with two pauses between them; the pause before the
      // next piece comes from the outer loop.
      if (s.drip) {
        for (std::size_t b = 0; b < piece.size(); ++b) {
          if (b > 0 && !pause(s.piece_delay)) return false;
          if (!put(piece.data() + b, 1)) return false;
        }
      } else if (!piece.empty() && !put(piece.data(), piece.size())) {
        return false;
      }
    }
    while (s.endless_drip && !s.pieces.empty()) {
      if (!pause(s.piece_delay)) return false;
      if (!put(s.pieces.back().data(), s.pieces.back().size())) return false;
    }
    if (s.hold_open) {
      // Until the client goes or the stand-in stops.
      while (sink.is_writable && sink.is_writable() && pause(std::chrono::milliseconds(20))) {
      }
      return false;
    }
    // Leaving without `done` omits the final chunk of a chunked body, so the client can tell that
    // it was cut short.
    if (s.cut) return false;
    if (sink.done) sink.done();
    return true;
  };
  // Both forms ignore the offset from httplib: one call of the writer runs through the whole
  // script.
  if (s.content_length) {
    res.set_content_provider(static_cast<std::size_t>(*s.content_length), type,
                             [writer](std::size_t, std::size_t, httplib::DataSink& sink) { return writer(sink); });
  } else {
    res.set_chunked_content_provider(type, [writer](std::size_t, httplib::DataSink& sink) { return writer(sink); });
  }
}

// The second `eol` makes the blank line that ends an event: `sse("x")` gives `data: x` followed by
// two line ends.
std::string sse(const std::string& data, const std::string& eol) { return "data: " + data + eol + eol; }

// Escapes quotes and backslashes alone, so the content must hold no raw control characters such as
// a newline, which JSON does not allow inside a string.
std::string delta_chunk(const std::string& content) {
  std::string escaped;
  for (char c : content) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"choices":[{"delta":{"content":")" + escaped + R"("}}]})";
}

}  // namespace desktop::test
