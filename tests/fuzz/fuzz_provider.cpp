// What a model provider and the local stores hand back: the model list, the
// token usage, the profiles file and the credential record. The first byte
// picks the reader. The file and the record are written again and must read
// back to the same bytes and key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnel_provider/tarnel_provider.h"
#include "tarnel_provider/transport.h"

using namespace desktop;
using namespace desktop::tarnel_provider;

namespace {

void profiles_file(std::string_view text) {
  auto file = decode_provider_settings(text);
  if (!file) return;
  auto written = encode_provider_settings(*file);
  if (!written) std::abort();
  auto back = decode_provider_settings(*written);
  if (!back || encode_provider_settings(*back).value() != *written) std::abort();
}

void credential_record(std::string_view text) {
  ProviderProfile profile;
  profile.kind = ProviderKind::Custom;
  profile.base_url = "http://127.0.0.1:11434/v1";
  auto key = parse_credential_record(text, profile);
  if (!key) return;
  if (!key_rule_ok(*key)) std::abort();
  const std::string binding = credential_binding(profile.kind, profile.base_url);
  if (parse_credential_record(encode_credential_record(binding, *key), profile) != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto models = parse_model_list(text)) (void)json_dump(serialize_model_list(*models));
      break;
    case 1:
      if (auto doc = parse_json_strict(text)) (void)parse_token_usage(*doc);
      break;
    case 2:
      profiles_file(text);
      break;
    default:
      credential_record(text);
  }
  return 0;
}
