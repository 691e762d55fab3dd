/*
 * Checks which records the logger keeps and how it shortens long text. A LogCapture collects what
 * passes the level filter, so the tests can read back target, level and message. One test also
 * sends the log to a temporary directory and measures the files written there.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace desktop {
namespace {

TEST(Log, InfoAndAboveOnly) {
  test::LogCapture cap;
  log::debug(log::kIndex, "[index] hidden {}", 1);
  log::get(log::kIndex)->trace("[index] hidden");
  log::info(log::kIndex, "[index] shown {}", 2);
  log::warn(log::kLib, "[window] careful");
  log::error(log::kError, "[io] broke");
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "desktop_lib::index");
  EXPECT_EQ(recs[0].message, "[index] shown 2");
  EXPECT_TRUE(cap->has(spdlog::level::warn, "desktop_lib", "[window] careful"));
  EXPECT_TRUE(cap->has(spdlog::level::err, "desktop_lib::error", "[io] broke"));
}

TEST(Log, LongRecordsAreCutSoTheFileKeepsItsLimit) {
  test::TempDir dir;
  const auto logs = dir / "logs";
  log::init(&logs);
  test::LogCapture cap;
  // The tail holds a two-byte character, so a cut that kept the end wrongly would show. Uncut,
  // four such records come to about 12 MB.
  const std::string huge = "/" + std::string(3'000'000, 'a') + "/\xC3\xA9tail.md";
  for (int i = 0; i < 4; ++i) log::error(log::kError, "[io] Couldn't write {}", huge);
  // Writes out buffered records before the file sizes are read.
  log::get(log::kError)->flush();
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_LE(recs[0].message.size(), log::kRecordLimit);
  EXPECT_TRUE(recs[0].message.starts_with("[io] Couldn't write /aaa"));
  EXPECT_TRUE(recs[0].message.ends_with("a/\xC3\xA9tail.md"));
  EXPECT_NE(recs[0].message.find("\u2026"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(logs))
    EXPECT_LE(std::filesystem::file_size(e.path()), log::kFileLimit) << e.path();
}

TEST(Log, ShortenCutsInTheMiddleAtCharacterBoundaries) {
  EXPECT_EQ(log::shorten("short", 10), "short");
  const std::string cut = log::shorten("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 8);
  EXPECT_LE(cut.size(), 8u);
  // The input is 12 bytes. Two bytes, the three-byte ellipsis and two more make 7; another
  // character would make 9, over the limit of 8.
  EXPECT_EQ(cut, "\xC3\xA9\u2026\xC3\xA9");
}

}  // namespace
}  // namespace desktop
