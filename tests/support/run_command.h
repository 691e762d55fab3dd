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
  return spec->handler(c);
}

}  // namespace desktop::test
