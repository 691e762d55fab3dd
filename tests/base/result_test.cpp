/*
 * Checks that QUILL_TRY and QUILL_CHECK hand the first error to the caller.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace desktop {
namespace {

Result<int> half(int x) {
  if (x % 2) return err("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  QUILL_TRY(int h, half(x));
  QUILL_TRY(int q, half(h));
  return q;
}

Status check_even(int x) {
  QUILL_CHECK(half(x).ok() ? ok_status() : Status(err("not even")));
  return {};
}

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3, so the second step fails; quarter(3) already fails at the first.
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
  EXPECT_TRUE(check_even(2));
  EXPECT_EQ(check_even(3).error(), "not even");
}

}  // namespace
}  // namespace desktop
