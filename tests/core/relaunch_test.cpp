/*
 * Writes, reads and deletes the marker file that tells the next start it was relaunched into the
 * background. set_background_relaunch stores a time in it, and consume_relaunch_marker answers
 * whether that time is recent and removes the file, so one marker serves one start.
 */
#include "core/relaunch.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace desktop::core::relaunch {
namespace {

namespace fs = std::filesystem;

TEST(Relaunch, MarkerFreshness) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    std::string content;
    bool fresh;
  } cases[] = {
      {std::to_string(now - 5000) + "\n", true},
      {std::to_string(now - 600'000), true},
      {std::to_string(now - 600'001), false},
      {std::to_string(now + 1), false},
      {"+" + std::to_string(now - 10), true},
      {"-" + std::to_string(now - 10), false},
      {"1.7e12", false},
      {"0x18bcfe56800", false},
      {"", false},
      {"+", false},
      {"18446744073709551616", false},
      {"\u3000" + std::to_string(now) + "\u00A0", true},
  };
  test::TempDir dir;
  auto marker = dir / "app" / "background-relaunch";
  for (const auto& c : cases) {
    test::write_file(marker, c.content);
    EXPECT_EQ(consume_relaunch_marker(marker, now), c.fresh) << c.content;
    EXPECT_FALSE(fs::exists(marker)) << "consumed whatever it held: " << c.content;
  }
}

TEST(Relaunch, WriteThenTwoStarts) {
  test::TempDir dir;
  // Neither a nor b exists yet, so the write has to make the parent folders.
  auto marker = dir / "a" / "b" / "background-relaunch";
  ASSERT_TRUE(set_background_relaunch(marker, true, 1234));
  EXPECT_EQ(test::read_file(marker), "1234");
  EXPECT_TRUE(consume_relaunch_marker(marker, 1300));
  EXPECT_FALSE(consume_relaunch_marker(marker, 1300));
}

TEST(Relaunch, UnreadableMarkerStaysAndFalseDeletes) {
  test::TempDir dir;
  auto marker = dir / "background-relaunch";
  test::write_file(marker, "\xff\xfe");
  EXPECT_FALSE(consume_relaunch_marker(marker, 10));
  EXPECT_TRUE(fs::exists(marker));  // not UTF-8: left in place
  EXPECT_TRUE(set_background_relaunch(marker, false, 0));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(set_background_relaunch(marker, false, 0));  // no marker: still fine
  EXPECT_TRUE(set_background_relaunch(std::nullopt, true, 0));  // unknown folder: nothing
}

TEST(Relaunch, WriteFailureIsTheFileErrorText) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // A regular file stands where the parent folder should be, which is ENOTDIR, 20 on Linux.
  auto st = set_background_relaunch(dir / "file" / "background-relaunch", true, 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
  EXPECT_EQ(st.error().find("Couldn't"), std::string::npos);
}

}  // namespace
}  // namespace desktop::core::relaunch
