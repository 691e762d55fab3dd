/*
 * Runs single HTTP exchanges on libcurl. perform() checks the URL, sets up an easy handle and
 * drives it with a multi handle of its own until it finishes, fails or is cancelled. Meanwhile
 * curl calls back into an Exchange on perform()'s stack, which collects header lines, hands the
 * final head to the caller once, then passes on body chunks or pulls the request body. Clients
 * come from create(), which fills the share that keeps connections, DNS answers and TLS sessions
 * between exchanges. The remaining functions read URLs and header lines and cut text to a byte
 * limit.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/unicode.h"

namespace desktop::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  // Only absolute URLs: no default scheme is guessed.
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{scheme, host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace

HeadLine read_head_line(std::string_view line, Headers& pending) {
  if (line == "\r\n" || line == "\n") return HeadLine::End;
  if (line.starts_with("HTTP/")) {
    pending.clear();
    return HeadLine::Status;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    pending.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return HeadLine::Field;
  }
  return HeadLine::Other;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

Status check_http_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return err("not an absolute URL");
  std::string text(url);
  char* scheme = nullptr;
  Status out = ok_status();
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    out = err("not an absolute URL");
  } else {
    const std::string s = ascii_lower(scheme);
    if (s != "http" && s != "https") out = err("URL scheme is not http or https");
  }
  curl_free(scheme);
  curl_url_cleanup(h);
  if (out && !parse_url(url)) out = err("not an absolute URL");
  return out;
}

std::string url_origin(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return {};
  return ascii_lower(parts->scheme) + "://" + ascii_lower(parts->host) + ":" + parts->port;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // `end` is the first byte cut off. With max 3, "a€" (61 E2 82 AC) steps back from AC over 82 to
  // E2 and keeps "a".
  std::size_t end = max;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool CappedBody::add(std::span<const std::uint8_t> chunk) {
  // With 2000 of 2048 bytes held, a chunk of 100 adds 48 and the answer is false. The subtraction
  // relies on `bytes` not being longer than `max`.
  std::size_t take = std::min(max - bytes.size(), chunk.size());
  bytes.append(reinterpret_cast<const char*>(chunk.data()), take);
  return bytes.size() < max;
}

std::string CappedBody::text() const {
  std::string_view kept = bytes;
  if (bytes.size() >= max) {
    // The body may go on: an incomplete last sequence belongs to a character
    // that does not fit anyway, so it is dropped rather than replaced.
    std::size_t i = kept.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(kept[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(kept[i - 1]);
      // The lead byte tells the sequence's length. A tail of E2 82 has `back` 1 and `need` 3: two
      // bytes of three are there, so both go.
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && back + 1 < need) kept = kept.substr(0, i - 1);
    }
  }
  std::string lossy = unicode::lossy_utf8(kept);
  // Replacing bad bytes can lengthen the text, so the limit is applied again.
  return std::string(utf8_prefix(lossy, max));
}

// One mutex for each kind of data curl can share, so a thread in the DNS cache does not hold up
// one in the connection cache. curl keeps this object's address, which must stay valid until the
// share is cleaned up.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(ClientOptions options) : options_(options), shared_(std::make_unique<Shared>()) {}

Client::~Client() {
  // Runs before `shared_` is destroyed, since the cleanup may still call the lock functions.
  if (shared_ && shared_->share) curl_share_cleanup(shared_->share);
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  global_init();
  std::shared_ptr<Client> c(new Client(options));
  CURLSH* sh = curl_share_init();
  if (!sh) return err("could not create the connection cache");
  c->shared_->share = sh;
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock_cb);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock_cb);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, c->shared_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return c;
}

namespace {

// State of one perform() call, whose address curl's callbacks get as `user`. They run on the
// thread that called perform(), so the fields need no lock.
struct Exchange {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  const Handlers* handlers = nullptr;
  ResponseHead head;
  Headers pending;  // headers of the response being received
  bool head_sent = false;
  bool stopped = false;
  bool read_failed = false;

  // Reached from the header callback, a body chunk or the end of the transfer, whichever comes
  // first; `head_sent` makes the later calls do nothing.
  void deliver_head() {
    if (head_sent) return;
    head_sent = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head.headers = std::move(pending);
    char* loc = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) head.redirect_url = loc;
    if (handlers->on_head && handlers->on_head(head) == BodyAction::Stop) stopped = true;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    if (read_head_line(std::string_view(data, size * n), x->pending) == HeadLine::End) {
      // The end of a head: the final one unless it was informational. A
      // redirect's head waits for its body, when curl knows its target.
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      // 100 is skipped and 301 put off; 200 and 404 are delivered at once.
      if (code >= 200 && (code < 300 || code >= 400)) {
        x->deliver_head();
        if (x->stopped) return 0;
      }
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::size_t len = size * n;
    x->deliver_head();
    // curl takes an answer other than the chunk's length as a wish to stop; for an empty chunk 0
    // would equal the length, hence the 1.
    if (x->stopped) return len == 0 ? 1 : 0;
    if (x->handlers->on_data &&
        !x->handlers->on_data({reinterpret_cast<const std::uint8_t*>(data), len})) {
      x->stopped = true;
      return 0;
    }
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::int64_t got = x->req->read_body(reinterpret_cast<std::uint8_t*>(buf), size * n);
    if (got < 0) {
      x->read_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return static_cast<size_t>(got);
  }
};

}  // namespace

// perform() clears `multi_` under this lock before it frees the handle, so the wake-up cannot
// reach a freed one. If none is set yet, the flag is still seen after the transfer's first round.
void AbortSignal::abort() {
  std::lock_guard lock(mu_);
  flag_.store(true);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Result<ResponseHead> Client::perform(const Request& req, const Handlers& handlers, const std::atomic<bool>* cancel,
                                     AbortSignal* abort) {
  QUILL_CHECK(check_http_url(req.url));
  CURL* easy = curl_easy_init();
  if (!easy) return err("could not create a transfer");
  Exchange x;
  x.easy = easy;
  x.req = &req;
  x.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.proxy == ProxyMode::None) {
    // An empty string tells curl to use no proxy and to ignore the environment variables, unlike
    // leaving the option unset.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  // No CURLOPT_ACCEPT_ENCODING: bodies stay as the server sent them.

  if (req.read_body) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &x);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_length));
  }
  // An upload makes curl say PUT, and HTTPGET would turn the upload off, so a GET with a body
  // takes the last branch, where just the method word is replaced.
  if (req.method == "GET" && !req.read_body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* list = nullptr;
  bool has_accept = false, has_expect = false;
  for (const auto& [k, v] : req.headers) {
    has_accept = has_accept || ascii_iequals(k, "accept");
    has_expect = has_expect || ascii_iequals(k, "expect");
    // "Name;" is curl's form for a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Nothing of our own beyond what HTTP needs.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  // A name and colon with nothing after them remove curl's own header. Without this, curl may send
  // Expect: 100-continue with an upload and hold the body back for the answer.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  CURLM* multi = curl_multi_init();
  Result<ResponseHead> out = err("transfer did not finish");
  if (!multi) {
    out = err("could not create a transfer");
  } else {
    curl_multi_add_handle(multi, easy);
    if (abort) {
      std::lock_guard lock(abort->mu_);
      abort->multi_ = multi;
    }
    CURLcode done_code = CURLE_OK;
    bool done = false;
    bool cancelled = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        out = err(curl_multi_strerror(mc));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          done_code = msg->data.result;
        }
      }
      if (done || running == 0) {
        done = true;
        break;
      }
      // Looked at after the finish check, so a transfer that is already complete is returned even
      // if it was cancelled meanwhile.
      if ((cancel && cancel->load()) || (abort && abort->aborted())) {
        cancelled = true;
        break;
      }
      // The 100 ms bound the delay in seeing `cancel`, a plain flag that cannot wake the poll;
      // abort() can.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    if (abort) {
      std::lock_guard lock(abort->mu_);
      abort->multi_ = nullptr;
    }
    if (cancelled) {
      out = err("transfer cancelled");
    } else if (done) {
      // A stop asked for by a handler reaches curl as a write error but counts as success here.
      if (done_code == CURLE_OK || (x.stopped && done_code == CURLE_WRITE_ERROR)) {
        // Delivers a head not yet handed over, such as that of a redirect with no body.
        x.deliver_head();
        out = std::move(x.head);
      } else if (x.read_failed) {
        out = err("the request body could not be read");
      } else {
        std::string text = curl_easy_strerror(done_code);
        if (errbuf[0]) text += std::string(": ") + errbuf;
        out = err(std::move(text));
      }
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  // curl reads the list during the transfer without copying it, so it is freed only now.
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace desktop::http
