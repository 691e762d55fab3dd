/*
 * Picks the main window's size from a monitor's work area, as a share of each side held between a
 * floor and a ceiling, and words the log line about it.
 */
#include "shell/window_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace desktop::shell {

std::optional<WindowSize> size_for_work_area(double work_w_px, double work_h_px, double scale) {
  // Written this way round so that NaN is refused too.
  if (!(scale > 0)) return std::nullopt;
  WindowSize s;
  s.area_w = work_w_px / scale;
  s.area_h = work_h_px / scale;
  // 1920 wide gives 1516.8; 1000 gives 1000, since the floor shrinks with the area; 3000 gives
  // 2370, capped to 2000.
  s.width = std::min(2000.0, std::max(0.79 * s.area_w, std::min(s.area_w, 1200.0)));
  s.height = std::min(1400.0, std::max(0.88 * s.area_h, std::min(s.area_h, 800.0)));
  return s;
}

std::string sized_log_line(const WindowSize& s) {
  return fmt::format("[window] sized to {}\u00d7{} on a {}\u00d7{} work area", std::llround(s.width),
                     std::llround(s.height), std::llround(s.area_w), std::llround(s.area_h));
}

}  // namespace desktop::shell
