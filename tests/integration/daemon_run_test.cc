// The daemon's lifecycle from Run: start-up over a real pool, and a stop
// signal ending it cleanly. Each case runs in a child process, because Run
// takes over SIGINT and SIGTERM for the whole process.
#include "daemon/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "integration/daemon_redis_support.h"
#include "support/pg_fixture.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;

class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tarnhold::testing::HavePostgres()) return;
    db_ = tarnhold::testing::ScratchDatabase::Create();
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
  }
  static inline std::unique_ptr<tarnhold::testing::ScratchDatabase> db_;
};

// Redis is unreachable, so the subscriber spends its time in the pause
// between attempts and meets the stop at the top of a pass, returning
// "context canceled": a stop still ends as a clean exit. The second signal
// arrives while the daemon winds down and must not end the process.
TEST_F(RunTest, StopSignalEndsTheDaemonCleanly) {
  GTEST_FLAG_SET(death_test_style, "fast");
  config::DaemonConfig cfg;
  cfg.RedisHost = "127.0.0.1";
  cfg.RedisPort = std::to_string(tarnhold::testing::FreeLoopbackPort());
  std::string url = db_->url();
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the matcher reads standard error
        auto pool = db::InitPool(Context::Background().WithTimeout(15s), url);
        if (!pool) {
          std::fprintf(stderr, "init pool: %s\n", pool.error().Message().c_str());
          _exit(3);
        }
        std::thread([] {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);
          std::this_thread::sleep_for(1500ms);
          ::kill(::getpid(), SIGTERM);
          ::kill(::getpid(), SIGINT);
        }).detach();
        Status st = daemon::Run(cfg);
        std::this_thread::sleep_for(300ms);
        std::fprintf(stderr, "run returned: %s\n", ErrorText(st).c_str());
        _exit(st ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "tarnhold Agent daemon started\\.\\.\\.\n.*event worker started, listening to queues: "
      "\\[event_queue:user\\.provisioning\\.requested .*queue worker error: dial tcp "
      "127\\.0\\.0\\.1:"
      "[0-9]+: Connection refused\n.*service exited: <nil>\nrun returned: <nil>\n");
}

}  // namespace
}  // namespace tarnhold::daemon
