// The two read-only vault reports. Both walk the whole vault, so they run on
// the blocking pool.
#include "checks.h"
#include "lib.h"
#include "stats.h"
#include "vault.h"

namespace desktop {

namespace {

Result<checks::LiveDocs> live_docs_arg(Call& c) {
  QUILL_TRY(Json value, c.arg<Json>("liveDocs"));
  auto live = checks::parse_live_docs(value);
  if (!live) return err(c.shape_error("liveDocs", live.error()));
  return live;
}

// The dispatcher's JSON keeps no key order of its own.
Json to_answer_json(const OrderedJson& j) { return Json::parse(j.dump()); }

}  // namespace

void register_checks_commands(CommandTable& t) {
  t.add("vault_checks", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto live, live_docs_arg(c));
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    QUILL_TRY(auto open, vault::with_open_vault(c.app.state, epoch));
    QUILL_TRY(auto report, checks::run_vault_checks(open.root, *open.index, live));
    return to_answer_json(checks::vault_checks_json(report));
  });
  t.add("vault_stats", Exec::Blocking, [](Call& c) -> Answer {
    QUILL_TRY(auto live, live_docs_arg(c));
    QUILL_TRY(auto today, c.opt<std::int64_t>("todayStartMs"));
    QUILL_TRY(auto epoch, c.opt<std::uint64_t>("expectedEpoch"));
    QUILL_TRY(auto open, vault::with_open_vault(c.app.state, epoch));
    QUILL_TRY(auto report, stats::collect_vault_stats(open.root, *open.index, live, today));
    return to_answer_json(stats::vault_stats_json(report));
  });
}

}  // namespace desktop
