/*
 * Checks that a context ends by a cancel call, a deadline or a stop token, and that waits and
 * callbacks tied to it notice.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace tarnhold {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelAndDeadline) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto child = ctx.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Code::kCanceled));
  EXPECT_FALSE(child.SleepFor(1h));  // wakes at once

  auto short_ctx = Context::Background().WithTimeout(20ms);
  auto longer = short_ctx.WithTimeout(1h);  // keeps the earlier deadline
  // The parent's 20 ms deadline wins, so the one hour wait ends early and returns false.
  EXPECT_FALSE(longer.SleepFor(1h));
  EXPECT_TRUE(longer.Err().Is(Code::kDeadlineExceeded));
  EXPECT_EQ(longer.Err().Message(), "context deadline exceeded");
}

TEST(Context, StopTokenCancels) {
  std::stop_source src;
  auto ctx = Context::Background().WithStopToken(src.get_token());
  bool fired = false;
  auto reg = ctx.OnCancel([&] { fired = true; });
  // Nothing has ended the context yet, so the full wait elapses and returns true.
  EXPECT_TRUE(ctx.SleepFor(1ms));
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tarnhold
