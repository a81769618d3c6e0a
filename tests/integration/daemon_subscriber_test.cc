// The queue subscriber and the dispatcher against a real Redis: key order,
// dispatch by type, cancellation, the slot cap, and recovery after Redis
// goes away. The restart case runs its own redis-server so that killing it
// disturbs no other suite.
#include "daemon/subscriber.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/event.h"
#include "daemon/manager.h"
#include "integration/daemon_redis_support.h"
#include "redis/client.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;
using tarnhold::testing::LogCapture;
using tarnhold::testing::PrivateRedis;

// Records raw messages in the order they are handed over.
class RecordingProcessor : public MessageProcessor {
 public:
  // Runs on the subscriber's thread while the test waits on its own, hence the lock. The view is
  // copied into a string because its bytes belong to the caller.
  void ProcessEvent(std::string_view raw) override {
    std::lock_guard lock(mu_);
    got_.emplace_back(raw);
    cv_.notify_all();
  }
  // Returns whatever has arrived after at most 10 seconds, so a missing message shows up as a
  // short list in the caller's comparison and not as a hang.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Accepts exactly one event type and notes the ID of each event it is given. While held, it keeps
// its caller inside Handle, which is how a test occupies a dispatcher slot for as long as it
// likes.
class CountingHandler : public Handler {
 public:
  CountingHandler(std::string name, std::string type)
      : name_(std::move(name)), type_(std::move(type)) {}
  bool CanHandle(std::string_view type) const override { return type == type_; }
  Status Handle(const Event& ev) override {
    std::unique_lock lock(mu_);
    // The ID is recorded before the wait below, so WaitCalls can return while this call is still
    // blocked by Hold(true).
    ids_.push_back(ev.ID);
    cv_.notify_all();
    // The wait releases mu_, so ids(), WaitCalls and Hold keep working while a handler is held.
    cv_.wait(lock, [&] { return !held_; });
    return Ok();
  }
  std::string Name() const override { return name_; }

  // Returns false on timeout. It counts calls that have started, not calls that have finished;
  // tests that need the end of a handler wait for its success log line.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ids_.size() >= n; });
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    // One condition variable serves both the held handlers and WaitCalls, so every waiter is woken
    // and checks its own predicate again.
    cv_.notify_all();
  }

 private:
  std::string name_;
  std::string type_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
  bool held_ = false;
};

// A subscriber loop on a task of its own, cancelled and awaited on exit.
struct RunningSubscriber {
  // Delegates so that the context and the cancel function of one WithCancel call can initialise
  // two separate members.
  RunningSubscriber(std::shared_ptr<redis::RedisClient> redis, std::shared_ptr<MessageProcessor> p)
      : RunningSubscriber(Context::Background().WithCancel(), std::move(redis), std::move(p)) {}
  RunningSubscriber(std::pair<Context, std::function<void()>> c,
                    std::shared_ptr<redis::RedisClient> redis, std::shared_ptr<MessageProcessor> p)
      : ctx(c.first), cancel(c.second) {
    // The closure owns the subscriber and a copy of the context, so the loop does not depend on
    // this struct's members while it runs.
    done = std::async(std::launch::async, [sub = NewSubscriber(std::move(redis), std::move(p)),
                                           ctx = ctx] { return sub->Start(ctx); });
  }
  // Cancel has to come before the wait, or the loop would never end. It may be the second cancel,
  // as tests also call it themselves, and the future is no longer valid once a test has taken its
  // result with get().
  ~RunningSubscriber() {
    cancel();
    if (done.valid()) done.wait();
  }
  Context ctx;
  std::function<void()> cancel;
  std::future<Status> done;
};

// Doubled braces are literal ones to fmt: type "ssl.issue" and id "e1" give
// {"type":"ssl.issue","id":"e1","payload":{}}. Nothing is escaped, so pass plain text without
// quotes or backslashes.
std::string EventJson(std::string_view type, std::string_view id) {
  return fmt::format(R"({{"type":"{}","id":"{}","payload":{{}}}})", type, id);
}

std::string Key(std::string_view type) { return std::string(kQueueKeyPrefix) + std::string(type); }

class SubscriberTest : public tarnhold::testing::LeasedRedisTest {
 protected:
  void SetUp() override {
    LeasedRedisTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so control
    // still gets here with db_ null.
    if (db_) redis_ = db_->client();
  }

  // RPUSH appends, so the messages stand in the list in the order given. A failed assertion leaves
  // this helper only; the test body goes on.
  void Push(std::string_view type, const std::vector<std::string>& messages) {
    auto n = redis_->RPush(ctx_, Key(type), messages);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
  }

  int64_t Len(std::string_view type) {
    auto reply = redis_->Command(ctx_, {"LLEN", Key(type)});
    // -1 can't be a list length, so a failed command never passes for an empty list.
    return reply ? reply->integer : -1;
  }

  std::shared_ptr<redis::RedisClient> redis_;
};

TEST_F(SubscriberTest, EarlierListsAreServedFirst) {
  // Everything is queued before the subscriber starts, and in an order unlike the expected one:
  // ssl.install is pushed first and must come out last. Arrival time therefore can't explain the
  // result, only the order of the keys.
  Push(kEventSslInstall, {"ssl-install"});
  Push(kEventSiteConfigRequested, {"site-1", "site-2"});
  Push(kEventDatabaseActionRequested, {"database"});
  Push(kEventUserProvisioningRequested, {"provisioning"});
  LogCapture logs;
  auto recorder = std::make_shared<RecordingProcessor>();
  RunningSubscriber sub(redis_, recorder);
  EXPECT_EQ(recorder->WaitFor(5), (std::vector<std::string>{"provisioning", "site-1", "site-2",
                                                            "database", "ssl-install"}));
  ASSERT_TRUE(logs.WaitForCount("event worker started", 1));
  EXPECT_EQ(logs.Lines()[0],
            "event worker started, listening to queues: [event_queue:user.provisioning.requested "
            "event_queue:user.deprovisioning.requested event_queue:nginx.runtime.action "
            "event_queue:site.config.requested event_queue:site.deletion.requested "
            "event_queue:file.upload.requested event_queue:file.archive.requested "
            "event_queue:site.backup.requested event_queue:database.action.requested "
            "event_queue:ssl.issue event_queue:ssl.install]");
}

TEST_F(SubscriberTest, TheTypeNotTheListChoosesTheHandler) {
  LogCapture logs;
  auto manager = NewManager();
  auto site = std::make_shared<CountingHandler>("site-config-handler", "site.config.requested");
  auto ssl = std::make_shared<CountingHandler>("ssl-issue-handler", "ssl.issue");
  manager->Register(site);
  manager->Register(ssl);
  // The list says ssl.issue and the event inside says site.config.requested, so the two ways of
  // choosing a handler would give different results.
  Push(kEventSslIssue, {EventJson("site.config.requested", "e1")});
  RunningSubscriber sub(redis_, manager);
  ASSERT_TRUE(site->WaitCalls(1));
  // Waiting for the end of the dispatch makes the check that the other handler stayed idle
  // meaningful.
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success | handler=site-config-handler | event=e1", 1));
  EXPECT_TRUE(ssl->ids().empty());
  EXPECT_EQ(Len(kEventSslIssue), 0);
}

TEST_F(SubscriberTest, CancellationEndsTheLoop) {
  LogCapture logs;
  auto recorder = std::make_shared<RecordingProcessor>();
  {
    // Cut while blocked in BLPOP on empty lists: no error.
    RunningSubscriber sub(redis_, recorder);
    ASSERT_TRUE(logs.WaitForCount("event worker started", 1));
    // The start line is logged before the loop blocks; the pause gives it time to get into BLPOP,
    // so the cancel cuts a pop in progress.
    std::this_thread::sleep_for(200ms);
    sub.cancel();
    ASSERT_EQ(sub.done.wait_for(5s), std::future_status::ready);
    auto st = sub.done.get();
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  // Seen at the top of a pass: the context's error.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // Runs on the test's own thread: the context is already cancelled, so Start returns at once.
  auto st = NewSubscriber(redis_, recorder)->Start(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "context canceled");
  // Nothing was logged as an error, and the connection pool still works.
  EXPECT_EQ(LogCapture::Count(logs.Lines(), "queue worker error"), 0u);
  EXPECT_TRUE(redis_->Ping(ctx_).has_value());
}

TEST_F(SubscriberTest, BusySlotsLeaveEventsInRedis) {
  LogCapture logs;
  // One slot in total, so a single held handler uses up the dispatcher's capacity.
  auto manager = NewManager(1);
  auto backup = std::make_shared<CountingHandler>("site-backup-handler", "site.backup.requested");
  backup->Hold(true);
  manager->Register(backup);
  Push(kEventSiteBackupRequested,
       {EventJson("site.backup.requested", "e1"), EventJson("site.backup.requested", "e2"),
        EventJson("site.backup.requested", "e3")});
  RunningSubscriber sub(redis_, manager);
  ASSERT_TRUE(backup->WaitCalls(1));
  // Time for a subscriber that ignored the slot limit to pop more events. Of the three pushed, one
  // is in the handler, so two must remain in the list.
  std::this_thread::sleep_for(300ms);
  // The one slot is busy: the subscriber has not popped the others.
  EXPECT_EQ(Len(kEventSiteBackupRequested), 2);
  EXPECT_EQ(backup->ids(), std::vector<std::string>{"e1"});
  // Frees e1, and lets e2 and e3 run through without waiting. With one slot they run one after
  // another, so the order of the IDs is fixed.
  backup->Hold(false);
  ASSERT_TRUE(backup->WaitCalls(3));
  EXPECT_EQ(backup->ids(), (std::vector<std::string>{"e1", "e2", "e3"}));
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success", 3));
}

TEST(SubscriberRestart, RetriesOncePerSecondAndResumes) {
  if (!PrivateRedis::Available()) GTEST_SKIP() << "redis-server not installed";
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  auto ctx = Context::Background().WithTimeout(60s);
  auto redis = redis::NewRedisClient(redis::RedisOptions{.address = server.address()});
  auto pusher = redis::NewRedisClient(redis::RedisOptions{.address = server.address()});

  LogCapture logs;
  auto manager = NewManager();
  auto ssl = std::make_shared<CountingHandler>("ssl-issue-handler", "ssl.issue");
  manager->Register(ssl);
  RunningSubscriber sub(redis, manager);
  ASSERT_TRUE(pusher->RPush(ctx, Key(kEventSslIssue), {EventJson("ssl.issue", "before")}));
  ASSERT_TRUE(ssl->WaitCalls(1));

  server.Stop();
  // At one attempt per second, 3.5 seconds hold about three or four failures. The bounds below
  // accept two to four, leaving room for a slow first attempt.
  std::this_thread::sleep_for(3500ms);
  auto failures = logs.Entries();
  std::erase_if(failures,
                [](const auto& e) { return !e.text.starts_with("queue worker error: "); });
  // One line per failed attempt, at most one attempt per second.
  ASSERT_GE(failures.size(), 2u);
  EXPECT_LE(failures.size(), 4u);
  for (size_t i = 1; i < failures.size(); ++i) {
    // 900 ms and not a full second, to tolerate small timing differences between log entries.
    EXPECT_GE(failures[i].at - failures[i - 1].at, 900ms) << failures[i].text;
  }
  // Just the last failure is compared: by then nothing listens on the port, while the first may
  // come from a connection cut in the middle of a pop.
  EXPECT_EQ(failures.back().text,
            "queue worker error: dial tcp " + server.address() + ": Connection refused");

  // Comes back on the same port with no data, as persistence is off. "before" was handled already,
  // so it can't be delivered again from a saved list.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(pusher->RPush(ctx, Key(kEventSslIssue), {EventJson("ssl.issue", "after")}));
  ASSERT_TRUE(ssl->WaitCalls(2));
  EXPECT_EQ(ssl->ids(), (std::vector<std::string>{"before", "after"}));
  sub.cancel();
  ASSERT_EQ(sub.done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tarnhold::daemon
