#include "daemon/runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/run.h"
#include "log_capture.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;
using tarnhold::testing::LogCapture;

// Nothing listens on port 1: the subscriber logs its failed pops and waits.
std::shared_ptr<redis::RedisClient> UnreachableRedis() {
  return redis::NewRedisClient(redis::RedisOptions{.address = "127.0.0.1:1"});
}

// A task that ends by itself ends the daemon with its value; the others are
// cancelled and waited for, and one that ignores the cancellation past the
// drain time is named and left behind.
TEST(Runner, FirstTaskToEndStopsTheOthers) {
  LogCapture logs;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  DaemonTasks tasks;
  tasks.push_back({"failing", [](const Context& ctx) -> Status {
                     ctx.SleepFor(50ms);
                     return Fail(Error("boom"));
                   }});
  tasks.push_back({"polite", [stopped](const Context& ctx) -> Status {
                     while (ctx.SleepFor(1h)) {
                     }
                     stopped->store(true);
                     return Fail(ctx.Err());
                   }});
  tasks.push_back({"stubborn", [](const Context&) -> Status {
                     std::this_thread::sleep_for(2500ms);
                     return Ok();
                   }});

  ::testing::internal::CaptureStdout();
  Runner runner(RunnerOptions{.drain_timeout = 1s});
  auto st = runner.Start(Context::Background(), UnreachableRedis(), {}, std::move(tasks));
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(out, "service exited: boom\n");
  EXPECT_TRUE(stopped->load());
  // The capture reads its pipe on a thread of its own: wait for the line.
  EXPECT_TRUE(logs.WaitForCount("[ERROR] task still running at shutdown", 1));
  auto lines = logs.Lines();
  EXPECT_EQ(LogCapture::Count(lines, "[ERROR] task still running at shutdown | task=stubborn"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "[ERROR] task still running at shutdown"), 1u);
}

TEST(Runner, RequestedStopIsACleanExit) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  DaemonTasks tasks;
  tasks.push_back({"worker", [](const Context& c) -> Status {
                     while (c.SleepFor(1h)) {
                     }
                     return Fail(c.Err());  // "context canceled", as workers do
                   }});
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ::testing::internal::CaptureStdout();
  auto st = Runner().Start(ctx, UnreachableRedis(), {}, std::move(tasks));
  std::string out = ::testing::internal::GetCapturedStdout();
  stopper.join();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out, "service exited: <nil>\n");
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
