/*
 * Builds the error sentence from an operation, a path and an OS error text, and checks that the
 * same sentence reaches the log.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/log_capture.h"

namespace desktop {
namespace {

TEST(IoError, SentenceAndLogLine) {
  test::LogCapture cap;
  auto ctx = io_context("write the settings file", "/home/u/.config/com.tovuna.roverazer/config.json");
  // ENOSPC is 28 on Linux, hence the number in the expected text.
  std::string msg = io_error_with_context(ctx, os_error_text(ENOSPC));
  EXPECT_EQ(msg,
            "Couldn't write the settings file /home/u/.config/com.tovuna.roverazer/config.json: "
            "No space left on device (os error 28)");
  EXPECT_TRUE(cap->has(spdlog::level::err, "desktop_lib::error", "[io] " + msg));
  EXPECT_EQ(msg.back(), ')');  // no full stop, no line break
}

TEST(IoError, InvalidPathBytesBecomeReplacement) {
  // One byte that isn't valid UTF-8 becomes U+FFFD, three bytes long.
  auto ctx = io_context("read the note", std::filesystem::path("/v/a\xff.md"));
  EXPECT_EQ(ctx.path, "/v/a\xEF\xBF\xBD.md");
  EXPECT_EQ(ctx.op, "read the note");
}

}  // namespace
}  // namespace desktop
