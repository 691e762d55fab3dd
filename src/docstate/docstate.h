// Document batches: the bootstrap import of whole documents with their note
// files, and the materialising of note paths under document ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "docstate/binary_ipc.h"

namespace desktop {
class CommandTable;
}

namespace desktop::docstate {

namespace fs = std::filesystem;

struct CutEntry {
  std::string doc_id;
  std::string rel_path;
  std::string text;
  std::vector<std::uint8_t> snapshot;
  std::vector<std::uint8_t> state_vector;
};

// Cuts the payload into one owned entry per meta entry; any bad length or
// text refuses the whole batch.
Result<std::vector<CutEntry>> cut_bootstrap_entries(const docstate::binary_ipc::BootstrapBatchMeta& meta,
                                                    std::span<const std::uint8_t> payload);

struct BootstrapOutcome {
  std::string doc_id;
  std::string status;  // "written", "unchanged", "conflict", "rejected"
  std::optional<std::string> reason;
};
Json bootstrap_outcomes_json(const std::vector<BootstrapOutcome>& outcomes);

// Runs with the index lock held by the caller.
Result<std::vector<BootstrapOutcome>> apply_bootstrap_entries(sql::Db& db, const fs::path& root,
                                                              std::vector<CutEntry> entries);

struct MaterializeRequest {
  std::string rel_path;
  std::optional<std::string> doc_id;
};
struct MaterializeOutcome {
  std::string rel_path;
  bool created = false;
  bool rebound = false;
  std::optional<std::string> error;
};
Json materialize_outcomes_json(const std::vector<MaterializeOutcome>& outcomes);
// Reads the `items` argument: objects with `relPath` and an optional `docId`.
Result<std::vector<MaterializeRequest>> materialize_items_from_json(const Json& items);

// Runs with the index lock held by the caller.
Result<std::vector<MaterializeOutcome>> materialize_items(const fs::path& root, sql::Db& db,
                                                          const std::vector<MaterializeRequest>& items);

// The state-vector pairs cut from their payload, before the guard.
Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> cut_state_vectors(
    const docstate::binary_ipc::SaveVectorsMeta& meta, std::span<const std::uint8_t> payload);

// Adds the module's commands to the one dispatcher table.
void register_commands(CommandTable& t);

}  // namespace desktop::docstate
