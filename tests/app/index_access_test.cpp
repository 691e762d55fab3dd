// Every command that reaches the index gives the same refusals, whichever
// module it belongs to.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/lib.h"
#include "core/state.h"
#include "index/index.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "vault/session.h"

namespace desktop {
namespace {

// Each state goes one step further than the one before: no root, a root without an index, then an
// index whose lock is broken.
enum class Vault { Closed, NoIndex, BrokenLock };

class IndexAccess : public ::testing::TestWithParam<Vault> {
 protected:
  // Sets the session up by hand instead of sending open_vault, and returns once the wanted state
  // is reached: Closed leaves the root unset, NoIndex sets nothing beyond it.
  void SetUp() override {
    table = build_command_table();
    auto s = vault::session(app).lock();
    s->epoch = 1;
    if (GetParam() == Vault::Closed) return;
    s->root = dir.path();
    if (GetParam() == Vault::NoIndex) return;
    auto db = index::open_index(dir.path());
    ASSERT_TRUE(db) << db.error();
    s->index = index::make_index_handle(std::move(*db));
    // A holder that fails while holding the lock leaves it broken.
    try {
      // The guard is released while the exception unwinds, which is what marks the lock as broken
      // for later users.
      auto g = s->index->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  void TearDown() override { vault::session(app).lock()->index.reset(); }

  test::TempDir dir;
  App app;
  CommandTable table;
};

TEST_P(IndexAccess, OneRefusalForNoteQueryAndDocumentCommands) {
  const char* expected = GetParam() == Vault::Closed    ? "no vault is open"
                         : GetParam() == Vault::NoIndex ? "index not initialized"
                                                        : index::kIndexUnavailable;
  // One command from each group. The note and document named here do not exist, so the expected
  // text also shows that the session's state is checked first.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"rebind_note_id", {{"path", "a.md"}, {"docId", "d1"}}},
      {"search_notes", {{"query", "word"}}},
      {"clear_yjs_doc", {{"docId", "d1"}}},
  };
  for (const auto& [name, args] : calls) {
    Answer a = test::run_command(app, table, name, args);
    ASSERT_TRUE(a.is_error()) << name;
    EXPECT_EQ(a.error, expected) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(States, IndexAccess, ::testing::Values(Vault::Closed, Vault::NoIndex, Vault::BrokenLock));

}  // namespace
}  // namespace desktop
