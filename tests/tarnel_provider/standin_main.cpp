// A provider stand-in on 127.0.0.1 for browser tests: one model, and a
// completion that streams "Hello" in two pieces. Prints its base URL, then
// serves until standard input closes.
#include <iostream>
#include <string>

#include "support/provider_standin.h"

int main() {
  using namespace desktop::test;
  ProviderStandIn standin;
  Script models;
  models.content_type = "application/json";
  models.pieces = {R"({"data":[{"id":"stand-in-model","name":"Stand-in model"}]})"};
  standin.script("/v1/models", models);
  Script chat;
  chat.pieces = {sse(delta_chunk("Hel")), sse(delta_chunk("lo")), sse("[DONE]")};
  standin.script("/v1/chat/completions", chat);
  std::cout << standin.base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
