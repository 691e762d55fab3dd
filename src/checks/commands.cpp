// The two read-only vault reports. Both walk the whole vault, so they run on
// the blocking pool.
#include "checks/checks.h"
#include "checks/stats.h"
#include "core/dispatch.h"
#include "vault/vault.h"

namespace desktop {

namespace {

// Both commands read their open documents through here, so a map that parses as JSON but fails
// parse_live_docs is reported as a shape error on the same argument.
Result<checks::LiveDocs> live_docs_arg(Call& c) {
  QUILL_TRY(Json value, c.arg<Json>("liveDocs"));
  auto live = checks::parse_live_docs(value);
  if (!live) return err(c.shape_error("liveDocs", live.error()));
  return live;
}

}  // namespace

void checks::register_commands(CommandTable& t) {
  t.add("vault_checks", Exec::Blocking, [](Call& c) -> Answer {
    // Arguments are read before the vault is asked for, so a malformed call returns without
    // starting a walk. Each step here hands its error straight back as the answer.
    QUILL_TRY(auto live, live_docs_arg(c));
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    QUILL_TRY(auto report, checks::run_vault_checks(open.root, *open.index, live));
    return Answer(checks::vault_checks_json(report));
  });
  t.add("vault_stats", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto live, live_docs_arg(c));
    // Left out, this stays empty, and the day buckets are then counted as 24-hour blocks back from
    // now.
    QUILL_TRY(auto today, c.opt<std::int64_t>("todayStartMs"));
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    QUILL_TRY(auto open, vault::with_open_vault(c.app, epoch));
    QUILL_TRY(auto report, checks::stats::collect_vault_stats(open.root, *open.index, live, today));
    return Answer(checks::stats::vault_stats_json(report));
  });
}

}  // namespace desktop
