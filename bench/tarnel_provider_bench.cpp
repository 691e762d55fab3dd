// Providers: event-stream reading of 8 MiB in 1 B, 1 KiB and 16 KiB chunks
// (MB/s, allocations per chunk); first-token latency from the stand-in's
// first delta to the channel send, against a raw socket reader of the same
// stream; cancel latency during a drip; a 2,000-model list; tarnel_profiles
// with 32 profiles on the memory store and, when one is reachable (run under
// tools/with-keyring.sh), the Secret Service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "platform/known_folders.h"
#include "support/provider_standin.h"
#include "support/temp_dir.h"
#include "tarnel_provider/endpoint.h"
#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_provider/transport.h"
#include "seams/platform.h"

using namespace desktop;
using namespace desktop::tarnel_provider;
using Clock = std::chrono::steady_clock;

// Running total of allocations in the whole process, whichever thread makes them. Relaxed order is
// enough because the total orders no other memory; bench_sse takes the difference of two readings.
static std::atomic<std::size_t> g_allocs{0};
// Replaces the global allocator, so strings, vectors and JSON nodes are counted too; the default
// array form forwards here. malloc(0) may return null, which would look like exhaustion, so a
// zero-size request asks for one byte.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Blocks come from malloc above, so both delete forms have to hand them to free. The compiler may
// pick the sized form when it knows the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Receives what a run sends. The first-token loop reads `first` after run_completion has returned,
// while the cancel loop waits on `cv` for `count` with the run still going.
struct Sink final : ChannelSink {
  bool send(const std::string&, const Json& m) override {
    // The exchange lets one call stamp the time, even if sends overlap. The stamp is taken before
    // the lock, so waiting for `mu` adds nothing to the latency.
    if (!first_set.exchange(true)) first = Clock::now();
    std::lock_guard lock(mu);
    ++count;
    (void)m;
    cv.notify_all();
    return true;
  }
  std::atomic<bool> first_set{false};
  Clock::time_point first;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

std::string eight_mib_stream() {
  std::string out;
  // Mostly members the reader skips, as providers send them; 24 bytes of text.
  const std::string event = test::sse(R"({"id":"gen-1","object":"chat.completion.chunk","model":"vendor/model",)"
                                      R"("system_fingerprint":"fp_0123456789","choices":[{"index":0,)"
                                      R"("delta":{"role":"assistant","content":"abcdefghijklmnopqrstuvwx"},)"
                                      R"("finish_reason":null,"logprobs":null}]})");
  while (out.size() + event.size() + 20 < kResponseBodyLimit) out += event;
  // The loop stops at least 20 bytes below kResponseBodyLimit to leave room for this closing
  // event.
  out += test::sse("[DONE]");
  return out;
}

void bench_sse() {
  const std::string body = eight_mib_stream();
  for (std::size_t step : {std::size_t(1), std::size_t(1024), std::size_t(16384)}) {
    // A fresh accumulator and reader for each chunk size, so text kept from one pass does not
    // affect the next.
    CompletionAccumulator acc;
    EmitFn emit = [](std::string_view, std::string_view) { return ok_status(); };
    SseReader reader([&](std::string_view d) -> Status {
      StrictJsonOptions o;
      o.reject_duplicate_keys = false;
      auto doc = parse_json_strict(d, o);
      if (!doc) return err("bad");
      return apply_completion_chunk(acc, *doc, emit);
    });
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    std::size_t chunks = 0;
    // Read after the setup, so building the body and the reader is not counted. Parsing is
    // counted, which is why the per-chunk figure depends on how many events a chunk holds: a
    // one-byte chunk rarely completes one.
    const std::size_t before = g_allocs.load();
    auto t0 = Clock::now();
    // The last chunk is cut to what remains of the body. A failed feed aborts, so no rate is
    // printed for a partly read stream.
    for (std::size_t i = 0; i < body.size() && !reader.done(); i += step, ++chunks)
      if (!reader.feed({p + i, std::min(step, body.size() - i)})) std::abort();
    auto t1 = Clock::now();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // The rate uses decimal megabytes: 8 MiB is 8.39 MB, so a pass of 10 ms prints about 839 MB/s.
    std::printf("sse 8 MiB in %5zu B chunks: %7.1f MB/s, %.3f allocations per chunk (%zu events' content kept)\n", step,
                body.size() / 1e6 / secs, double(g_allocs.load() - before) / double(chunks), acc.content.size());
  }
}

// Reads the same stream over a plain socket until the first "data:" line.
double raw_first_token(const test::ProviderStandIn& standin) {
  // The baseline: one blocking socket with no HTTP or JSON parsing, so the gap to run_completion's
  // figure is the cost of the layers above the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(standin.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  (void)::write(fd, req.data(), req.size());
  // Everything read is kept, headers included, because "data:" can be split across two reads, such
  // as "da" and "ta:".
  std::string got;
  char buf[4096];
  Clock::time_point seen{};
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.find("data:") != std::string::npos) {
      seen = Clock::now();
      break;
    }
  }
  ::close(fd);
  return ms(seen - standin.first_piece_sent());
}

// Takes a copy, so sorting leaves the caller's samples in order; the vector must not be empty.
// With 50 samples p50 is index 25 and p99 is index 49, so for the sample counts used here p99 is
// the slowest one.
std::string percentile(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "p50 %.2f ms, p99 %.2f ms", v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  return buf;
}

}  // namespace

int main() {
  bench_sse();

  test::TempDir data;
  platform::KnownFolders f;
  f.local = data.path();
  // Must precede the app_local() call below. run_completion is given neither a folder nor a store,
  // so both are set process-wide, and the profile is saved to the same two places.
  platform::set_known_folders_for_tests(f);
  auto memory = std::make_shared<platform::MemoryCredentialStore>();
  platform::set_system_credential_store_for_tests(memory);
  const auto base = *platform::known_folders().app_local();

  test::ProviderStandIn standin;
  const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  (void)save_provider_profile(base, ProviderProfile{id, "Bench", ProviderKind::Ollama, standin.base(), false},
                              std::nullopt, *memory);
  test::Script first;
  first.pieces = {test::sse(test::delta_chunk("t")), test::sse("[DONE]")};
  first.first_byte_delay = std::chrono::milliseconds(5);
  standin.script("/v1/chat/completions", first);
  // The run id "b" is the one cancel_completion is given later, and the profile id has to match
  // the profile saved above.
  Json req = {{"runId", "b"}, {"profileId", id}, {"model", "m"},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}};
  std::vector<double> ours, raw;
  for (int i = 0; i < 50; ++i) {
    // A new sink each round, because first_set never goes back to false. The two readers take
    // turns, so both series see the same machine load.
    auto sink = std::make_shared<Sink>();
    (void)run_completion(req, CallChannel(sink, "c"));
    ours.push_back(ms(sink->first - standin.first_piece_sent()));
    raw.push_back(raw_first_token(standin));
  }
  std::printf("first token, stand-in's first delta to channel send: ours %s; raw socket %s\n", percentile(ours).c_str(),
              percentile(raw).c_str());

  test::Script drip;
  drip.pieces = {test::sse(test::delta_chunk("x"))};
  // The stream never ends by itself, so a reply in the loop below comes from the cancel.
  drip.endless_drip = true;
  drip.piece_delay = std::chrono::milliseconds(5);
  standin.script("/v1/chat/completions", drip);
  std::vector<double> cancels;
  for (int i = 0; i < 40; ++i) {
    auto sink = std::make_shared<Sink>();
    // run_completion blocks until the run ends, so it needs its own thread. With the default
    // launch policy it could be deferred until get(), and the wait below would never finish.
    auto reply = std::async(std::launch::async, [&] { return run_completion(req, CallChannel(sink, "c")); });
    {
      std::unique_lock lock(sink->mu);
      // Two messages show that the stream is under way. The predicate also covers messages that
      // arrived before the wait began.
      sink->cv.wait(lock, [&] { return sink->count >= 2; });
    }
    auto t0 = Clock::now();
    (void)cancel_completion("b");
    (void)reply.get();
    cancels.push_back(ms(Clock::now() - t0));
  }
  std::printf("cancel during a drip, cancel to reply: %s\n", percentile(cancels).c_str());

  std::string list = "{\"data\":[";
  for (int i = 0; i < 2000; ++i)
    list += (i ? "," : "") + std::string("{\"id\":\"vendor/model-") + std::to_string(i) + "\",\"name\":\"Model " +
            std::to_string(i) + "\",\"context_length\":128000,\"pricing\":{\"prompt\":\"0.000001\"}}";
  list += "]}";
  auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) (void)parse_model_list(list);
  std::printf("2,000-model list (%zu KiB): %.2f ms to parse\n", list.size() / 1024, ms(Clock::now() - t0) / 20);

  auto profiles = [&](platform::CredentialStore& store, const char* name) {
    test::TempDir d;
    for (int i = 0; i < 32; ++i) {
      // 36 characters and the terminator. Profile 31 becomes 0000001f-0000-4000-8000-000000000000.
      char pid[37];
      std::snprintf(pid, sizeof pid, "%08x-0000-4000-8000-000000000000", i);
      (void)save_provider_profile(d.path(), ProviderProfile{pid, "P", ProviderKind::Custom, "https://h.example/v1", false},
                                  std::string("sk-bench"), store);
    }
    std::vector<double> t;
    for (int i = 0; i < 20; ++i) {
      auto s = Clock::now();
      auto l = list_provider_profiles(d.path(), store);
      // The results of the saves are dropped above, so this check is what catches a profile that
      // was not stored.
      if (!l || l->size() != 32) std::abort();
      t.push_back(ms(Clock::now() - s));
    }
    std::printf("tarnel_profiles, 32 profiles, %s: %s\n", name, percentile(t).c_str());
  };
  profiles(*memory, "memory store");
  if (platform::secret_service_reachable()) {
    auto keyring = platform::make_secret_service_store();
    profiles(*keyring, "test keyring (Secret Service)");
  } else {
    std::printf("tarnel_profiles on a keyring: no Secret Service here (run under tools/with-keyring.sh)\n");
  }
  return 0;
}
