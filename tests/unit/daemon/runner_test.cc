#include "daemon/runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/run.h"
#include "db/pool.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;

TEST(Runner, RefusesToStartWithoutThePool) {
  ASSERT_EQ(db::SharedPool(), nullptr);
  config::DaemonConfig cfg;
  cfg.RedisHost = "127.0.0.1";
  cfg.RedisPort = "1";
  ::testing::internal::CaptureStdout();
  auto st = NewRunner(cfg).Start(Context::Background());
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "database pool is nil");
  EXPECT_EQ(out, "tarnhold Agent daemon started...\n");
}

// In a child process: the first stop signal runs the callback once; later
// SIGINT and SIGTERM neither run it again nor end the process.
TEST(WatchStopSignals, FirstSignalStopsLaterOnesAreSwallowed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        static std::atomic<int> calls{0};
        if (!WatchStopSignals([] { calls.fetch_add(1); })) _exit(3);
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(200ms);
        _exit(calls.load() == 1 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnhold::daemon
