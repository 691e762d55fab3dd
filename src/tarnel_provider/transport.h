// Talking to providers: the two shared HTTP clients, bounded bodies, the
// model list, the completion body and the streamed answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"
#include "tarnel_provider/tarnel_provider.h"

namespace desktop::tarnel_provider {

// Texts the transport and the commands both give, and the error made of one.
inline constexpr std::string_view kBadKey = "Invalid provider credential";
inline constexpr std::string_view kCancelled = "Completion cancelled";
inline Error fail(std::string_view m) { return err(std::string(m)); }

// --- clients --------------------------------------------------------------

inline constexpr std::int64_t kConnectTimeoutMs = 10'000;
inline constexpr std::int64_t kTotalTimeoutMs = 180'000;

http::ClientOptions provider_client_options(bool local);
std::shared_ptr<http::Client> build_provider_client(bool local);
Result<std::shared_ptr<http::Client>> provider_http_client(ProviderKind kind);

// A body kept up to `limit` bytes; a chunk that would pass it is refused.
struct BoundedBody {
  std::size_t limit;
  std::string bytes;
  bool overflow = false;
  bool add(std::span<const std::uint8_t> chunk);
};

// --- models ---------------------------------------------------------------

inline constexpr std::size_t kModelListBodyLimit = 2'097'152;
inline constexpr std::size_t kMaxModels = 2000;

struct ModelInfo {
  std::string id;
  std::string name;
};

Result<std::vector<ModelInfo>> parse_model_list(std::string_view body);
Result<std::vector<ModelInfo>> fetch_provider_models(const std::optional<std::string>& key,
                                                     const ProviderProfile& profile);
Json serialize_model_list(const std::vector<ModelInfo>& models);

// --- completion request ---------------------------------------------------

inline constexpr std::size_t kRequestBodyLimit = 2'097'152;

struct CompletionRequest {
  std::string run_id;
  std::string profile_id;
  std::string model;
  Json messages;              // an array
  std::optional<Json> tools;  // an array
  std::optional<std::uint32_t> max_tokens;
};

Result<CompletionRequest> deserialize_completion_request(const Json& v);

class BoundedRequestWriter {
 public:
  explicit BoundedRequestWriter(std::size_t limit = kRequestBodyLimit) : limit_(limit) { out_.reserve(64 * 1024); }
  bool write(std::string_view bytes);
  bool overflow() const { return overflow_; }
  std::string take() { return std::move(out_); }

 private:
  std::size_t limit_;
  std::string out_;
  bool overflow_ = false;
};

Status validate_completion_tool(const Json& tool);
Result<std::string> prepare_completion_request(const CompletionRequest& req, const ProviderProfile& profile);

// --- streamed answer ------------------------------------------------------

inline constexpr std::size_t kResponseBodyLimit = 8'388'608;
inline constexpr std::size_t kSseLineLimit = 1'048'576;
inline constexpr std::size_t kContentLimit = 4'194'304;
inline constexpr std::size_t kReasoningLimit = 2'097'152;

struct TokenUsage {
  std::uint64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
// A chunk's `usage`: the three counts, each an unsigned integer.
Result<TokenUsage> parse_token_usage(const Json& v);

struct CompletionToolCall {
  std::string id, name, arguments;
};

struct CompletionResult {
  std::optional<std::string> content;
  std::vector<CompletionToolCall> tool_calls;
  std::optional<TokenUsage> usage;
};

Json serialize_completion_result(const CompletionResult& r);

// Where the pieces go: kind "delta" or "reasoning". An error ends the run.
using EmitFn = std::function<Status(std::string_view kind, std::string_view text)>;

struct PartialToolCall {
  std::string id, name, arguments;
};

struct CompletionAccumulator {
  std::optional<TokenUsage> usage;
  std::string content;
  bool content_seen = false;
  std::size_t reasoning_bytes = 0;
  std::map<std::uint32_t, PartialToolCall> tool_calls;
  bool choice_seen = false;
};

Status apply_completion_chunk(CompletionAccumulator& acc, const Json& doc, const EmitFn& emit);
Result<CompletionResult> finish_completion_choice(const CompletionAccumulator& acc);

// The event-stream reader: bytes in, complete events' data out.
class SseReader {
 public:
  // Called with the data of each dispatched event other than "[DONE]".
  using OnData = std::function<Status(std::string_view data)>;
  explicit SseReader(OnData on_data) : on_data_(std::move(on_data)) {}

  Status feed(std::span<const std::uint8_t> chunk);
  // The end of the body.
  Status finish();
  bool done() const { return done_; }

 private:
  Status handle_line();
  Status dispatch();
  OnData on_data_;
  std::string line_;
  std::string data_;
  bool pending_cr_ = false;
  bool done_ = false;
  std::size_t total_ = 0;
};

// One exchange, from the body to the assembled answer. `send` delivers one
// CompletionEvent (false: receiver gone); `abort` stops the transfer.
Result<CompletionResult> stream_chat_completion(const CompletionRequest& req, const ProviderProfile& profile,
                                                const std::optional<std::string>& key,
                                                const std::function<bool(const Json&)>& send,
                                                http::AbortSignal* abort);

Json completion_event(std::string_view run_id, std::string_view kind, std::optional<std::string_view> text);

}  // namespace desktop::tarnel_provider
