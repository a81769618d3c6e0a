/*
 * Checks that errors gain context on their way up without losing their code, by direct wrapping
 * and through the TRY macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarnhold {
namespace {

TEST(Error, WrapKeepsCauseAndCode) {
  Error root("context deadline exceeded", Code::kDeadlineExceeded);
  Error e = Wrapf(Wrap(root, "ping"), "failed to initialize {}", "database");
  EXPECT_EQ(e.Message(), "failed to initialize database: ping: context deadline exceeded");
  EXPECT_TRUE(e.Is(Code::kDeadlineExceeded));
  EXPECT_EQ(e.code(), Code::kDeadlineExceeded);
  EXPECT_FALSE(e.Is(Code::kCanceled));
  EXPECT_EQ(ErrorText(Status{}), "<nil>");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf(Code::kInvalidArgument, "odd {}", v));
  return v / 2;
}
// Quarter(6) halves to 3 and then fails in the second, unprefixed TRY, while Quarter(5) fails in
// the first, where TRY_CTX adds its prefix.
Result<int> Quarter(int v) {
  int h = TRY_CTX(Half(v), "first half of {}", v);
  return TRY(Half(h));
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd 3");
  EXPECT_EQ(Quarter(5).error().Message(), "first half of 5: odd 5");
}

}  // namespace
}  // namespace tarnhold
