#include <gtest/gtest.h>

#include "app/lib.h"
#include "core/command_names.h"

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

TEST(CommandTable, SynchronousCount) {
  int sync = 0;
  for (const auto& c : all_command_names()) sync += c.synchronous ? 1 : 0;
  EXPECT_EQ(sync, 10);
}

}  // namespace
}  // namespace desktop
