/*
 * Checks the arithmetic that turns a work area and a scale factor into a window size, together
 * with the log line built from the result.
 */
#include "shell/window_size.h"

#include <gtest/gtest.h>

#include <cmath>

namespace desktop::shell {
namespace {

struct SizeCase {
  // The work area is given before scaling: 3840×2100 at scale 1.5 counts as 2560×1400.
  double work_w, work_h, scale;
  double width, height;
  const char* line;
};

TEST(WindowSize, FollowsTheWorkArea) {
  // The rows follow 0.79 of the width and 0.88 of the height, held within 1200–2000 and 800–1400,
  // then capped at the work area. For 1366×728 the width 1079.14 is raised to 1200, and the height
  // 640.64 is raised to 800 and cut back to 728.
  const SizeCase cases[] = {
      {1920, 1040, 1, 1516.8, 915.2, "[window] sized to 1517×915 on a 1920×1040 work area"},
      {1366, 728, 1, 1200, 728, "[window] sized to 1200×728 on a 1366×728 work area"},
      {1024, 728, 1, 1024, 728, "[window] sized to 1024×728 on a 1024×728 work area"},
      {3840, 2100, 1.5, 2000, 1232, "[window] sized to 2000×1232 on a 2560×1400 work area"},
      {5120, 2840, 1, 2000, 1400, "[window] sized to 2000×1400 on a 5120×2840 work area"},
      // 4K at scale 2.
      {3840, 2100, 2, 1516.8, 924, "[window] sized to 1517×924 on a 1920×1050 work area"},
      // Exactly 1200 wide: 0.79 × 1200 is below the lower bound.
      {1200, 900, 1, 1200, 800, "[window] sized to 1200×800 on a 1200×900 work area"},
      // Smaller than 1200×800: exactly the work area.
      {800, 600, 1, 800, 600, "[window] sized to 800×600 on a 800×600 work area"},
  };
  for (const auto& c : cases) {
    auto s = size_for_work_area(c.work_w, c.work_h, c.scale);
    ASSERT_TRUE(s) << c.line;
    EXPECT_NEAR(s->width, c.width, 1e-9) << c.line;
    EXPECT_NEAR(s->height, c.height, 1e-9) << c.line;
    EXPECT_EQ(sized_log_line(*s), c.line);
  }
}

TEST(WindowSize, ScaleNotAboveZeroSkipsSizing) {
  EXPECT_FALSE(size_for_work_area(1920, 1080, 0));
  EXPECT_FALSE(size_for_work_area(1920, 1080, -1));
  // NaN compares false with everything, so a guard written as `scale <= 0` would let it through.
  EXPECT_FALSE(size_for_work_area(1920, 1080, std::nan("")));
}

}  // namespace
}  // namespace desktop::shell
