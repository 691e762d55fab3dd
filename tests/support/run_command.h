// Runs a registered command's handler on the calling thread, as the
// dispatcher's task would, so command tests need no pools or waiting.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/dispatch.h"

namespace desktop::test {

inline Answer run_command(App& app, const CommandTable& table, const std::string& name, Payload payload,
                          std::optional<Exec> expected_exec = std::nullopt) {
  const CommandSpec* spec = table.find(name);
  EXPECT_NE(spec, nullptr) << name;
  if (!spec) return Answer(err("no such command"));
  if (expected_exec) {
    EXPECT_EQ(spec->exec, *expected_exec) << name;
  } else {
    EXPECT_NE(spec->exec, Exec::Sync) << name;
  }
  Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  Call c(app, inv);
  Answer a = spec->handler(c);
  if (a.kind == Answer::Kind::JsonText) {
    // Tests read the value the page would: the text must be one document.
    auto parsed = parse_json_strict(a.text);
    EXPECT_TRUE(parsed.ok()) << name << ": " << a.text;
    if (parsed) a.json = std::move(*parsed);
  }
  return a;
}

}  // namespace desktop::test
