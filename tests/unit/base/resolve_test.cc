#include "base/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnhold {
namespace {

TEST(LookupHost, LiteralsNamesAndErrors) {
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  for (std::string ip : {"127.0.0.1", "::1", "fe80::1"}) {
    auto got = LookupHost(ctx, ip);
    ASSERT_TRUE(got) << ip;
    EXPECT_EQ(*got, std::vector<std::string>{ip});
  }
  // From the hosts file: no name server involved.
  auto local = LookupHost(ctx, "localhost");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());

  EXPECT_EQ(LookupHost(ctx, "").error().Message(), "lookup: empty host name");
  auto [done, cancel] = ctx.WithCancel();
  cancel();
  EXPECT_TRUE(LookupHost(done, "localhost").error().Is(Code::kCanceled));
  EXPECT_TRUE(LookupHost(done, "db.example.test").error().Is(Code::kCanceled));
}

}  // namespace
}  // namespace tarnhold
