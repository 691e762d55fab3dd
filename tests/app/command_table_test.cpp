#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/lib.h"
#include "core/command_names.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

TEST(CommandTable, EveryRegisteredNameIsKnownWithItsKind) {
  EXPECT_EQ(all_command_names().size(), 145u);
  auto table = build_command_table();
  for (const auto& name : table.names()) {
    const CommandName* known = find_command_name(name);
    ASSERT_NE(known, nullptr) << name << " is not a command of the system";
    EXPECT_EQ(known->synchronous, table.find(name)->exec == Exec::Sync) << name;
  }
}

// The three hand-kept lists (the names, the modules' registrations and the
// front end's wrappers) name the same commands.
TEST(CommandTable, NamesRegistrationsAndFrontEndWrappersAgree) {
  std::set<std::string> known;
  for (const auto& c : all_command_names()) known.emplace(c.name);
  auto table = build_command_table();
  const auto names = table.names();
  const std::set<std::string> registered(names.begin(), names.end());
  for (const auto& name : known) EXPECT_TRUE(registered.count(name)) << name << " has no handler";

  // Every call the wrappers make: call<T>('name' and invoke<T>('name' (the
  // host's own "plugin:" calls are not commands of the table).
  const std::string ts = test::read_file(QUILL_WEB_COMMANDS_TS);
  static const std::regex call(R"(\b(?:call|invoke)\s*(?:<[^()]*?>)?\(\s*'([a-z0-9_]+)')");
  std::set<std::string> wrapped;
  for (std::sregex_iterator it(ts.begin(), ts.end(), call), end; it != end; ++it) wrapped.insert((*it)[1]);
  ASSERT_GT(wrapped.size(), 100u) << "the wrappers' calls were not found";
  for (const auto& name : wrapped) EXPECT_TRUE(known.count(name)) << name << " is wrapped but is not a command";

  // Commands the front end does not call.
  const std::set<std::string> unwrapped = {"empty_trash",       "get_vault_epoch",  "is_vault",
                                           "list_attachments",  "list_note_titles", "list_notes_by_property",
                                           "list_notes_by_tag", "rebuild_index",    "set_background_relaunch",
                                           "set_vaults_root",   "trash_note",       "vault_checks"};
  for (const auto& name : known) {
    EXPECT_NE(wrapped.count(name) == 1, unwrapped.count(name) == 1)
        << name << (wrapped.count(name) ? " is wrapped and listed as unwrapped" : " has no wrapper in the front end");
  }
}

TEST(CommandTable, SynchronousCount) {
  int sync = 0;
  for (const auto& c : all_command_names()) sync += c.synchronous ? 1 : 0;
  EXPECT_EQ(sync, 10);
}

}  // namespace
}  // namespace desktop
