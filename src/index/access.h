// How commands reach the open vault's index: the vault guard, then the index
// lock for one operation, with the same refusals for every command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/dispatch.h"
#include "index/index.h"
#include "vault/vault.h"

namespace desktop::index {

inline Result<std::optional<std::uint64_t>> epoch_arg(Call& c) { return c.opt<std::uint64_t>("expectedEpoch"); }

// Runs `op` on the open vault's index connection: the guard first (its
// refusals are the answer), then the index lock for the one operation. `op`
// takes the connection, and the vault root when it asks for it. The value is
// turned into JSON (or an answer of its own) only after the lock is released.
template <class Op, class ToJson>
Answer on_index(Call& c, std::optional<std::uint64_t> epoch, Op&& op, ToJson&& to_json) {
  auto open = vault::with_open_vault(c.app, epoch);
  if (!open) return std::move(open).take_error();
  auto result = open->index->with_db([&](sql::Db& db) {
    if constexpr (std::is_invocable_v<Op&, sql::Db&, const std::filesystem::path&>) {
      return op(db, open->root);
    } else {
      return op(db);
    }
  });
  if (!result) return std::move(result).take_error();
  if constexpr (std::is_same_v<std::invoke_result_t<ToJson&, decltype(*result)>, Answer>) {
    return to_json(*result);
  } else {
    return Answer(to_json(*result));
  }
}

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace desktop::index
