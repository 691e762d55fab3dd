// Sizing the main window to its monitor's work area. Display-free so the rule
// can be checked without a window.
#pragma once

#include <optional>
#include <string>

namespace desktop::shell {

struct WindowSize {
  double width = 0;   // logical pixels
  double height = 0;
  double area_w = 0;  // the work area in logical pixels
  double area_h = 0;
};

// At least 1200×800 where the work area allows, never more than the work area
// when it is smaller, at most 2000×1400. Absent when the scale is not > 0.
std::optional<WindowSize> size_for_work_area(double work_w_px, double work_h_px, double scale);

// "[window] sized to {w}×{h} on a {W}×{H} work area", numbers rounded.
std::string sized_log_line(const WindowSize& s);

}  // namespace desktop::shell
