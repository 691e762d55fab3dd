/*
 * Checks how arguments and the HEADLESS value choose between help, a window and a headless run.
 */
#include "shell/launch.h"

#include <gtest/gtest.h>

#include <vector>

namespace desktop::shell {
namespace {

TEST(Launch, HelpWinsAndHeadlessNeedsAValueOtherThanZero) {
  struct Case {
    std::vector<const char*> args;
    const char* headless;
    // Help is found at any position and beats HEADLESS, but must match whole: "--helpful" opens a
    // window. Unset, empty and exactly "0" mean a window; "00" is already another value and runs
    // headless.
    Launch want;
  } cases[] = {
      {{}, nullptr, Launch::Window},
      {{}, "", Launch::Window},
      {{}, "0", Launch::Window},
      {{}, "1", Launch::Headless},
      {{}, "yes", Launch::Headless},
      {{}, "00", Launch::Headless},
      {{"--help"}, nullptr, Launch::Help},
      {{"-h"}, "1", Launch::Help},
      {{"roverazer://open?x=1", "--help"}, nullptr, Launch::Help},
      {{"roverazer://open?x=1"}, "0", Launch::Window},
      {{"--helpful"}, nullptr, Launch::Window},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_launch(c.args, c.headless), c.want)
        << (c.args.empty() ? "" : c.args.back()) << " HEADLESS=" << (c.headless ? c.headless : "(unset)");
  EXPECT_TRUE(usage_text().starts_with("Usage: orla-quill"));
}

}  // namespace
}  // namespace desktop::shell
