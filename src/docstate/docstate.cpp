/*
 * Cuts binary frames into owned entries and applies two kinds of document batch: importing
 * documents with their CRDT state, and creating note files that the index ties to document ids.
 * Both appliers work in two phases. They first check each entry and touch its file, adding one
 * outcome per entry in input order and noting the position of those that passed. They then hand
 * the passed entries to the index in a single call and patch the outcomes by position. A refused
 * entry only marks its own outcome, while an error from the index call itself fails the whole
 * batch.
 */
#include "docstate/docstate.h"

#include "base/hash.h"
#include "base/log.h"
#include "base/unicode.h"
#include "index/index.h"
#include "index/queries.h"
#include "notes/notes.h"

namespace desktop::docstate {

namespace {

// [offset, offset + len) inside `size`, without wrapping.
bool take(std::uint64_t& offset, std::uint64_t len, std::size_t size, std::uint64_t& start) {
  // Testing `len > size` first keeps `size - len` from wrapping. With size 10 and offset 8, len 2
  // passes and moves the offset to 10, while len 3 fails because 8 > 7. A failed call leaves both
  // outputs unchanged.
  if (len > size || offset > size - len) return false;
  start = offset;
  offset += len;
  return true;
}

}  // namespace

// Content, snapshot and state vector of an entry lie back to back, entries in meta order. Lengths
// 5, 3 and 2 give [0,5), [5,8) and [8,10), and the next entry starts at 10, so the order of the
// three `take` calls is the wire format.
Result<std::vector<CutEntry>> cut_bootstrap_entries(const docstate::binary_ipc::BootstrapBatchMeta& meta,
                                                    std::span<const std::uint8_t> payload) {
  static constexpr std::string_view kPast = "binary ipc: bootstrap entry past end of frame";
  std::vector<CutEntry> out;
  out.reserve(meta.entries.size());
  std::uint64_t off = 0, at = 0;
  for (const auto& e : meta.entries) {
    CutEntry c{e.doc_id, e.rel_path, {}, {}, {}};
    if (!take(off, e.content_len, payload.size(), at)) return err(std::string(kPast));
    std::string_view text(reinterpret_cast<const char*>(payload.data() + at), e.content_len);
    if (!unicode::is_valid_utf8(text)) return err("binary ipc: note content is not valid utf-8");
    c.text.assign(text);
    if (!take(off, e.snapshot_len, payload.size(), at)) return err(std::string(kPast));
    c.snapshot.assign(payload.begin() + at, payload.begin() + at + e.snapshot_len);
    if (!take(off, e.state_vector_len, payload.size(), at)) return err(std::string(kPast));
    c.state_vector.assign(payload.begin() + at, payload.begin() + at + e.state_vector_len);
    out.push_back(std::move(c));
  }
  return out;
}

Json bootstrap_outcomes_json(const std::vector<BootstrapOutcome>& outcomes) {
  Json out = Json::array();
  // A missing reason is written as a default Json value, so each object has the same three keys.
  for (const auto& o : outcomes)
    out.push_back(Json{{"docId", o.doc_id}, {"status", o.status}, {"reason", o.reason ? Json(*o.reason) : Json()}});
  return out;
}

// `entries` comes by value so the binary parts can be moved on to the index. The checks run from
// path to existing state to file, so an entry refused by the first two never reaches the disk.
Result<std::vector<BootstrapOutcome>> apply_bootstrap_entries(sql::Db& db, const fs::path& root,
                                                              std::vector<CutEntry> entries) {
  std::vector<BootstrapOutcome> outcomes;
  outcomes.reserve(entries.size());
  std::vector<index::BootstrapImportEntry> accepted;
  std::vector<std::size_t> accepted_at;  // outcome position of each accepted entry
  // Callers must `continue` after this, or the entry would get a second outcome.
  auto reject = [&](const CutEntry& e, std::string reason) {
    outcomes.push_back(BootstrapOutcome{e.doc_id, "rejected", std::move(reason)});
  };
  for (auto& e : entries) {
    if (auto ok = notes::validate_note_path(e.rel_path); !ok) {
      reject(e, ok.error());
      continue;
    }
    // Two layers: the Result says whether the lookup worked, the bool inside is the answer.
    auto has = index::doc_has_state(db, e.doc_id);
    if (!has) {
      reject(e, has.error());
      continue;
    }
    if (*has) {
      reject(e, "the doc already has local CRDT state");
      continue;
    }
    auto wrote = notes::write_bootstrap_note(root, e.rel_path, e.text);
    if (!wrote) {
      reject(e, wrote.error());
      continue;
    }
    if (*wrote == notes::BootstrapWriteOutcome::Conflict) {
      outcomes.push_back(BootstrapOutcome{e.doc_id, "conflict", "the file on disk has different content"});
      continue;
    }
    // The outcome is entered as a success here and overwritten below if the index refuses the
    // entry.
    outcomes.push_back(BootstrapOutcome{e.doc_id, std::string(notes::bootstrap_outcome_name(*wrote)), std::nullopt});
    // If entry 0 is rejected and entries 1 and 2 pass, this holds {1, 2}, and a failure with index
    // 1 changes outcome 2.
    accepted_at.push_back(outcomes.size() - 1);
    // Only the binary parts are moved; the text stays whole for its hash.
    accepted.push_back(index::BootstrapImportEntry{e.doc_id, e.rel_path, std::move(e.snapshot),
                                                   std::move(e.state_vector), sha256_hex(e.text)});
  }
  if (accepted.empty()) return outcomes;
  QUILL_TRY(auto failures, index::import_bootstrap_batch(db, root, accepted));
  // Failures name the accepted entry by position, so two entries of one id
  // are told apart.
  for (const auto& f : failures) {
    if (f.index >= accepted_at.size()) continue;
    auto& o = outcomes[accepted_at[f.index]];
    o.status = "rejected";
    o.reason = f.reason;
  }
  return outcomes;
}

Json materialize_outcomes_json(const std::vector<MaterializeOutcome>& outcomes) {
  Json out = Json::array();
  for (const auto& o : outcomes)
    out.push_back(Json{{"relPath", o.rel_path},
                       {"created", o.created},
                       {"rebound", o.rebound},
                       {"error", o.error ? Json(*o.error) : Json()}});
  return out;
}

// The first malformed item fails the whole list. A `docId` that is absent or null means no id was
// given.
Result<std::vector<MaterializeRequest>> materialize_items_from_json(const Json& items) {
  if (!items.is_array()) return err(json_invalid_type(items, "a sequence"));
  std::vector<MaterializeRequest> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    if (!it.is_object()) return err(json_invalid_type(it, "struct MaterializeItem"));
    auto rel = it.find("relPath");
    if (rel == it.end()) return err("missing field `relPath`");
    QUILL_TRY(std::string path, json_as_string(*rel));
    MaterializeRequest r{std::move(path), std::nullopt};
    if (auto id = it.find("docId"); id != it.end() && !id->is_null()) {
      QUILL_TRY(std::string doc, json_as_string(*id));
      r.doc_id = std::move(doc);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<MaterializeOutcome>> materialize_items(const fs::path& root, sql::Db& db,
                                                          const std::vector<MaterializeRequest>& items) {
  std::vector<MaterializeOutcome> outcomes;
  outcomes.reserve(items.size());
  std::vector<index::MaterializeItem> queued;
  std::vector<std::size_t> queued_at;
  for (const auto& it : items) {
    MaterializeOutcome o{it.rel_path, false, false, std::nullopt};
    if (auto ok = notes::validate_note_path(it.rel_path); !ok) {
      log::warn(log::kCommands, "[materialize] refusing {}: {}", it.rel_path, ok.error());
      outcomes.push_back(std::move(o));
      continue;
    }
    auto created = notes::write_note_if_missing_at(root, it.rel_path, "");
    if (!created) {
      log::warn(log::kCommands, "[materialize] {}: {}", it.rel_path, created.error());
      o.error = created.error();
      outcomes.push_back(std::move(o));
      continue;
    }
    // A file that was not created is queued all the same, so `created` and `rebound` are
    // independent of each other.
    o.created = *created;
    outcomes.push_back(std::move(o));
    queued_at.push_back(outcomes.size() - 1);
    queued.push_back(index::MaterializeItem{it.rel_path, it.doc_id});
  }
  if (queued.empty()) return outcomes;
  QUILL_TRY(auto flags, index::materialize_notes(db, root, queued));
  // Flags match the queued items by position. The double bound covers a flag list of another
  // length; outcomes without a flag keep `rebound` false.
  for (std::size_t k = 0; k < flags.size() && k < queued_at.size(); ++k) outcomes[queued_at[k]].rebound = flags[k];
  return outcomes;
}

Result<std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> cut_state_vectors(
    const docstate::binary_ipc::SaveVectorsMeta& meta, std::span<const std::uint8_t> payload) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  out.reserve(meta.entries.size());
  std::uint64_t off = 0, at = 0;
  for (const auto& [doc, len] : meta.entries) {
    if (!take(off, len, payload.size(), at)) return err("binary ipc: state vector past end of frame");
    // A zero length still yields a pair, with an empty vector.
    out.emplace_back(doc, std::vector<std::uint8_t>(payload.begin() + at, payload.begin() + at + len));
  }
  return out;
}

}  // namespace desktop::docstate
