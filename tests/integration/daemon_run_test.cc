// The daemon's lifecycle from Run: start-up over a real pool, a stop signal
// ending it cleanly, and the drain of handler tasks in flight at the stop.
// Each case runs in a child process, because Run takes over SIGINT and
// SIGTERM for the whole process.
#include "daemon/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "daemon/event.h"
#include "daemon/runner.h"
#include "daemon/subscriber.h"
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
        auto pool = db::OpenPool(Context::Background().WithTimeout(15s), url);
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
        Status st = agent::Run(cfg, **pool);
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

// A handler that sends the daemon SIGTERM itself and then works on for a
// while, so it is certainly in flight when the stop comes.
class StoppingHandler : public Handler {
 public:
  StoppingHandler(std::string name, std::chrono::milliseconds work)
      : name_(std::move(name)), work_(work) {}
  bool CanHandle(std::string_view type) const override { return type == kEventSiteBackupRequested; }
  Status Handle(const Event&) override {
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(work_);
    return Ok();
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::chrono::milliseconds work_;
};

class DrainTest : public tarnhold::testing::LeasedRedisTest {
 protected:
  // In a child: queues one backup event with `id`, runs the daemon with the
  // handler and drain time given and exits 0 when Run reported no error.
  // Standard output joins standard error, which the matcher reads.
  void RunChild(std::string id, std::string handler, std::chrono::milliseconds work,
                std::chrono::seconds drain) {
    std::string event = R"({"type":"site.backup.requested","id":")" + id + R"("})";
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto redis =
        redis::NewRedisClient(redis::RedisOptions{.address = db_->address(), .db = db_->db()});
    if (!redis->RPush(ctx_, std::string(kQueueKeyPrefix) + "site.backup.requested", {event})) {
      _exit(3);
    }
    Handlers handlers = {std::make_shared<StoppingHandler>(handler, work)};
    Status st = daemon::Run([&](const Context& ctx) {
      return Runner(RunnerOptions{.drain_timeout = drain}).Start(ctx, redis, handlers, {});
    });
    _exit(st ? 0 : 1);
  }
};

TEST_F(DrainTest, HandlerInFlightAtTheStopFinishesAndIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(RunChild("ev-slow", "slow", 1500ms, 30s), ::testing::ExitedWithCode(0),
              "\\[HANDLER\\] start \\| handler=slow \\| event=ev-slow \\| .*"
              "\\[HANDLER\\] success \\| handler=slow \\| event=ev-slow \\| duration=1\\.5[0-9]*s\n"
              "service exited: <nil>\n$");
  // Settled on the way out: nothing is left to deliver again.
  auto left = db_->client()->Command(ctx_, {"LLEN", ProcessingKey("")});
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  EXPECT_EQ(left->integer, 0);
}

TEST_F(DrainTest, HandlerPastTheDrainTimeIsNamed) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(RunChild("ev-stuck", "stuck", 30s, 1s), ::testing::ExitedWithCode(0),
              "\\[HANDLER\\] start \\| handler=stuck \\| event=ev-stuck \\| .*"
              "\\[HANDLER\\] still running at shutdown \\| handler=stuck \\| event=ev-stuck\n"
              "service exited: <nil>\n$");
  // Not settled: it stays for the next start.
  auto left = db_->client()->Command(ctx_, {"LRANGE", ProcessingKey(""), "0", "-1"});
  ASSERT_TRUE(left.has_value()) << left.error().Message();
  ASSERT_EQ(left->elements.size(), 1u);
  EXPECT_EQ(left->elements[0].str, R"({"type":"site.backup.requested","id":"ev-stuck"})");
}

}  // namespace
}  // namespace tarnhold::daemon
