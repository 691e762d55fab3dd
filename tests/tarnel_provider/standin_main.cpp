// A provider stand-in on 127.0.0.1 for browser tests: one model, and a
// completion that streams "Hello" in two pieces. Prints its base URL, then
// serves until standard input closes. A line "script<TAB>path<TAB>data..."
// on standard input replaces that path's answer by those event-stream data
// payloads (one per tab-separated field); "ok" on standard output confirms it.
// A field "@head=<ms>" delays the answer's head, "@gap=<ms>" waits between
// pieces, "@hold" keeps the connection open after the last piece.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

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
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      auto tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() < 2 || fields[0] != "script") continue;
    Script s;
    for (std::size_t i = 2; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      if (f.rfind("@head=", 0) == 0) s.head_delay = std::chrono::milliseconds(std::stoll(f.substr(6)));
      else if (f.rfind("@gap=", 0) == 0) s.piece_delay = std::chrono::milliseconds(std::stoll(f.substr(5)));
      else if (f == "@hold") s.hold_open = true;
      else s.pieces.push_back(sse(f));
    }
    standin.script(fields[1], s);
    std::cout << "ok" << std::endl;
  }
  return 0;
}
