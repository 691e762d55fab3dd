#include "base/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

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

}  // namespace
}  // namespace desktop
