// At-least-once delivery against a real Redis: a message stays in the
// node's processing list while its handler runs and leaves it after; a run
// that dies leaves it there for the next start, which delivers it again,
// until the third delivery without an outcome sends it to the dead-letter
// list; "retry later" brings it back after a growing back-off; events for
// another node move to that node's list, and a node's own lists are served
// after the shared ones. Beside them, the node's heartbeat in server_nodes.
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "daemon/event.h"
#include "daemon/heartbeat.h"
#include "daemon/manager.h"
#include "daemon/subscriber.h"
#include "integration/daemon_redis_support.h"
#include "redis/client.h"
#include "support/pg_fixture.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;
using tarnhold::testing::LogCapture;
using Clock = std::chrono::steady_clock;

// Records every call; each call either returns what the test scripted for
// it or waits until the test lets it go.
class ScriptedHandler : public Handler {
 public:
  explicit ScriptedHandler(std::string type) : type_(std::move(type)) {}
  bool CanHandle(std::string_view type) const override { return type == type_; }
  Status Handle(const Event& ev) override {
    std::unique_lock lock(mu_);
    calls_.push_back({ev.ID, Clock::now()});
    size_t call = calls_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || released_; });
    if (call <= retry_later_) {
      return Fail(RetryLater(Error("connection refused", Code::kUnavailable)));
    }
    return Ok();
  }
  std::string Name() const override { return "scripted"; }

  // The first n calls answer "retry later".
  void RetryFirst(size_t n) {
    std::lock_guard lock(mu_);
    retry_later_ = n;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Lets every held call return (for good: later calls no longer wait).
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  std::vector<std::pair<std::string, Clock::time_point>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.first);
    return out;
  }

 private:
  std::string type_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> calls_;
  size_t retry_later_ = 0;
  bool held_ = false;
  bool released_ = false;
};

std::string EventJson(std::string_view id, std::string_view node = "") {
  if (node.empty()) return fmt::format(R"({{"type":"ssl.issue","id":"{}","payload":{{}}}})", id);
  return fmt::format(R"({{"type":"ssl.issue","id":"{}","node_id":"{}","payload":{{}}}})", id, node);
}

class DeliveryTest : public tarnhold::testing::LeasedRedisTest {
 protected:
  // One agent run: its own dispatcher and subscriber loop, stopped (as a
  // process that dies would stop: nothing settled on the way out) when the
  // object goes.
  struct Run {
    Run(DeliveryTest& t, std::shared_ptr<Handler> handler, SubscriberOptions options)
        : Run(t, std::vector<std::shared_ptr<Handler>>{std::move(handler)}, std::move(options)) {}
    Run(DeliveryTest& t, std::vector<std::shared_ptr<Handler>> handlers,
        SubscriberOptions options) {
      manager = NewManager();
      manager->SetNodeID(options.node_id);
      for (auto& handler : handlers) manager->Register(std::move(handler));
      subscriber = NewSubscriber(t.redis_, manager, std::move(options));
      auto [c, cancel_fn] = Context::Background().WithCancel();
      cancel = cancel_fn;
      done = std::async(std::launch::async, [s = subscriber, c = c] { return s->Start(c); });
    }
    ~Run() {
      cancel();
      done.wait();
    }
    std::shared_ptr<Manager> manager;
    std::shared_ptr<Subscriber> subscriber;
    std::function<void()> cancel;
    std::future<Status> done;
  };

  void SetUp() override {
    LeasedRedisTest::SetUp();
    if (db_) redis_ = db_->client();
  }

  std::vector<std::string> List(const std::string& key) {
    auto reply = redis_->Command(ctx_, {"LRANGE", key, "0", "-1"});
    EXPECT_TRUE(reply.has_value()) << reply.error().Message();
    std::vector<std::string> out;
    if (reply) {
      for (auto& e : reply->elements) out.push_back(e.str);
    }
    return out;
  }
  // The delivery counts, by message.
  std::map<std::string, std::string> Counts(const std::string& node,
                                            const std::vector<std::string>& messages) {
    auto all = redis_->HGetAll(ctx_, DeliveriesKey(node));
    EXPECT_TRUE(all.has_value());
    std::map<std::string, std::string> out;
    for (const auto& m : messages) {
      auto sha = redis_->Command(ctx_, {"EVAL", "return redis.sha1hex(ARGV[1])", "0", m});
      if (sha && all && all->contains(sha->str)) out[m] = all->at(sha->str);
    }
    EXPECT_EQ(all ? all->size() : 0, out.size()) << "counts of messages not asked about";
    return out;
  }
  bool WaitEmpty(const std::string& key) {
    for (int i = 0; i < 200; ++i) {
      if (List(key).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::shared_ptr<redis::RedisClient> redis_;
};

TEST_F(DeliveryTest, AMessageLeavesTheProcessingListOnlyWhenItsHandlerReturned) {
  LogCapture logs;
  auto handler = std::make_shared<ScriptedHandler>("ssl.issue");
  handler->Hold();
  std::string msg = EventJson("e1");
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {msg}));
  std::string proc = ProcessingKey("n1");
  {
    Run run(*this, handler, {.node_id = "n1"});
    ASSERT_TRUE(handler->WaitCalls(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(List("event_queue:ssl.issue"), std::vector<std::string>{});
    EXPECT_EQ(List(proc), std::vector<std::string>{msg});
    EXPECT_EQ(Counts("n1", {msg}), (std::map<std::string, std::string>{{msg, "1"}}));
    // A stop while it runs settles nothing; the handler then returns and
    // the runner's flush records it.
    run.cancel();
    run.done.wait();
    handler->Release();
    ASSERT_TRUE(logs.WaitForCount("[HANDLER] success | handler=scripted | event=e1", 1));
    for (int i = 0; i < 100 && run.manager->InFlight() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(List(proc), std::vector<std::string>{msg});
    ASSERT_TRUE(run.subscriber->Flush(ctx_).has_value());
    EXPECT_EQ(List(proc), std::vector<std::string>{});
    EXPECT_TRUE(Counts("n1", {msg}).empty());
  }
  // While running, the settlement goes with the loop's next call.
  handler = std::make_shared<ScriptedHandler>("ssl.issue");
  Run run(*this, handler, {.node_id = "n1"});
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {EventJson("e2")}));
  ASSERT_TRUE(handler->WaitCalls(1));
  EXPECT_TRUE(WaitEmpty(proc));
  EXPECT_TRUE(Counts("n1", {EventJson("e2")}).empty());
}

// A type with a limit is taken from its queue only while fewer than that
// many are in flight: a burst of account events waits in Redis, where a
// crash counts no delivery against it, and other types are not held up.
TEST_F(DeliveryTest, ALimitedTypeWaitsInItsQueueBeyondItsLimit) {
  auto accounts = std::make_shared<ScriptedHandler>("user.provisioning.requested");
  accounts->Hold();
  std::vector<std::string> burst;
  for (int i = 0; i < 10; ++i) {
    burst.push_back(
        fmt::format(R"({{"type":"user.provisioning.requested","id":"a{}","payload":{{}}}})", i));
  }
  const std::string queue = "event_queue:user.provisioning.requested";
  ASSERT_TRUE(redis_->RPush(ctx_, queue, burst));
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {EventJson("other")}));
  auto certs = std::make_shared<ScriptedHandler>("ssl.issue");
  Run run(*this, {accounts, certs},
          {.node_id = "n1", .type_limits = {{"user.provisioning.requested", 3}}});
  ASSERT_TRUE(accounts->WaitCalls(3));
  ASSERT_TRUE(certs->WaitCalls(1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(accounts->calls().size(), 3u);
  EXPECT_EQ(List(queue).size(), 7u);
  EXPECT_EQ(List(ProcessingKey("n1")).size(), 3u);
  accounts->Release();
  ASSERT_TRUE(accounts->WaitCalls(10));
  EXPECT_TRUE(WaitEmpty(ProcessingKey("n1")));
  EXPECT_TRUE(List(queue).empty());
}

// Three runs die with the handler still busy; the fourth finds the message
// delivered three times without an outcome and sends it to the dead-letter
// list instead of running it again.
TEST_F(DeliveryTest, AMessageThatNeverFinishesIsDeliveredThreeTimesThenDeadLettered) {
  auto handler = std::make_shared<ScriptedHandler>("ssl.issue");
  handler->Hold();
  // A newline in the id: the lines naming the message escape it.
  std::string msg = EventJson(R"(stuck\nline)");
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {msg}));
  LogCapture logs;
  for (size_t runs = 1; runs <= 3; ++runs) {
    Run run(*this, handler, {.node_id = "n1"});
    ASSERT_TRUE(handler->WaitCalls(runs));
    EXPECT_EQ(Counts("n1", {msg})[msg], std::to_string(runs));
  }
  EXPECT_EQ(LogCapture::Count(logs.Lines(),
                              "[EVENT] delivering again after a restart | "
                              "type=ssl.issue | id=stuck\\nline | delivery="),
            2u);
  {
    Run run(*this, handler, {.node_id = "n1"});
    ASSERT_TRUE(logs.WaitForCount("[ERROR] event moved to event_queue:dead", 1));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(handler->calls().size(), 3u);
  EXPECT_EQ(List(std::string(kDeadLetterKey)), std::vector<std::string>{msg});
  EXPECT_EQ(List(ProcessingKey("n1")), std::vector<std::string>{});
  EXPECT_TRUE(Counts("n1", {msg}).empty());
  auto dead = logs.Lines();
  std::erase_if(dead, [](const std::string& l) { return !l.starts_with("[ERROR] event moved"); });
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0],
            "[ERROR] event moved to event_queue:dead after 3 deliveries without an outcome; not "
            "run again | type=ssl.issue | id=stuck\\nline");
  handler->Release();
}

// Leftovers go first, oldest first, before anything new in the queues.
TEST_F(DeliveryTest, LeftoversAreDeliveredAgainOldestFirst) {
  std::string proc = ProcessingKey("n1");
  // The processing list grows at its head: the oldest message is last.
  ASSERT_TRUE(redis_->LPush(ctx_, proc, {EventJson("old-1"), EventJson("old-2")}));
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {EventJson("new")}));
  LogCapture logs;
  auto handler = std::make_shared<ScriptedHandler>("ssl.issue");
  Run run(*this, handler, {.node_id = "n1"});
  ASSERT_TRUE(handler->WaitCalls(3));
  // Handed over in this order (the handlers then run side by side).
  ASSERT_TRUE(logs.WaitForCount("[EVENT] received", 3));
  auto received = logs.Lines();
  std::erase_if(received, [](const std::string& l) { return !l.starts_with("[EVENT] received"); });
  ASSERT_EQ(received.size(), 3u);
  const char* order[] = {"id=old-1 ", "id=old-2 ", "id=new "};
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(received[i].find(order[i]), std::string::npos) << i;
  ASSERT_TRUE(logs.WaitForCount(
      "2 message(s) left in event_queue:processing:n1 by an earlier run; delivering them again, "
      "oldest first",
      1));
  ASSERT_TRUE(logs.WaitForCount(
      "[EVENT] delivering again after a restart | type=ssl.issue | id=old-1 | delivery=1", 1));
  EXPECT_TRUE(WaitEmpty(proc));
}

TEST_F(DeliveryTest, RetryLaterComesBackAfterAGrowingBackOffWithoutCounting) {
  auto handler = std::make_shared<ScriptedHandler>("ssl.issue");
  handler->RetryFirst(3);
  std::string msg = EventJson("pg-down");
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {msg}));
  LogCapture logs;
  Run run(*this, handler, {.node_id = "n1", .first_retry = 200ms, .max_retry = 500ms});
  ASSERT_TRUE(handler->WaitCalls(2));
  // Waiting out its back-off, the message stays, counted once.
  EXPECT_EQ(List(ProcessingKey("n1")), std::vector<std::string>{msg});
  ASSERT_TRUE(handler->WaitCalls(4));
  auto calls = handler->calls();
  // 200 ms, 400 ms, then capped at 500 ms; an idle pass adds at most 100 ms.
  const std::chrono::milliseconds want[] = {200ms, 400ms, 500ms};
  for (size_t i = 1; i < calls.size(); ++i) {
    auto gap = calls[i].second - calls[i - 1].second;
    EXPECT_GE(gap, want[i - 1]) << "retry " << i;
    EXPECT_LT(gap, want[i - 1] + 400ms) << "retry " << i;
  }
  EXPECT_TRUE(WaitEmpty(ProcessingKey("n1")));
  EXPECT_TRUE(Counts("n1", {msg}).empty());
  EXPECT_EQ(LogCapture::Count(logs.Lines(), "[HANDLER] retry later | handler=scripted"), 3u);
  ASSERT_TRUE(
      logs.WaitForCount("[EVENT] delivering again after a retry-later | type=ssl.issue | "
                        "id=pg-down | attempt=4",
                        1));
}

TEST_F(DeliveryTest, EventsRunOnTheNodeTheyName) {
  auto handler = std::make_shared<ScriptedHandler>("ssl.issue");
  std::string theirs = EventJson("theirs", "n2");
  ASSERT_TRUE(redis_->RPush(ctx_, NodeQueueKey("n1", "ssl.issue"), {EventJson("mine", "n1")}));
  ASSERT_TRUE(redis_->RPush(ctx_, "event_queue:ssl.issue", {theirs, EventJson("anyone")}));
  LogCapture logs;
  Run run(*this, handler, {.node_id = "n1"});
  ASSERT_TRUE(handler->WaitCalls(2));
  ASSERT_TRUE(logs.WaitForCount("[EVENT] forwarded to its node", 1));
  EXPECT_TRUE(WaitEmpty(ProcessingKey("n1")));
  // The shared lists first, then the node's own: the order they are handed
  // over (the handlers themselves run on threads of their own).
  auto ids = handler->ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"anyone", "mine"}));
  std::vector<std::string> received;
  for (const auto& line : logs.Lines()) {
    for (std::string id : {"anyone", "mine"}) {
      if (line.starts_with("[EVENT] received | type=ssl.issue | id=" + id + " "))
        received.push_back(id);
    }
  }
  EXPECT_EQ(received, (std::vector<std::string>{"anyone", "mine"}));
  EXPECT_EQ(List(NodeQueueKey("n2", "ssl.issue")), std::vector<std::string>{theirs});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->calls().size(), 2u);
}

class HeartbeatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tarnhold::testing::HavePostgres()) db_ = tarnhold::testing::MigratedScratchDatabase();
  }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!tarnhold::testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    ASSERT_NE(db_, nullptr);
  }
  std::string Sql(const std::string& sql) {
    auto rows = db_->pool().Query(ctx_, sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().Message();
    return rows && rows->size() > 0 ? std::string(rows->Get(0, 0)) : "";
  }
  static inline std::unique_ptr<tarnhold::testing::ScratchDatabase> db_;
  Context ctx_ = Context::Background().WithTimeout(30s);
};

// A missing row is said once, not at every beat; it is recorded as soon as
// the row exists; a NODE_ID that cannot name a row is said once too.
TEST_F(HeartbeatTest, BeatsAreRecordedAndAMissingRowIsSaidOncePerChange) {
  const std::string node = "6f1c2d8e-0b7a-4c1e-9d55-3a0f6c2b9e10";
  LogCapture logs;
  Heartbeat beat(db_->pool(), node);
  for (int i = 0; i < 3; ++i) beat.Beat(ctx_);
  Sql("INSERT INTO server_nodes (id, hostname, ip_address) VALUES ('" + node +
      "', 'hb-node', '127.0.0.1') RETURNING 1");
  beat.Beat(ctx_);
  EXPECT_EQ(Sql("SELECT (NOW() AT TIME ZONE 'UTC') - last_heartbeat < interval '5 seconds' FROM "
                "server_nodes WHERE id = '" +
                node + "'"),
            "t");
  Sql("UPDATE server_nodes SET deleted_at = NOW() WHERE id = '" + node + "' RETURNING 1");
  beat.Beat(ctx_);
  beat.Beat(ctx_);
  Heartbeat odd(db_->pool(), "not-a-uuid");
  odd.Beat(ctx_);
  odd.Beat(ctx_);
  ASSERT_TRUE(logs.WaitForCount("[Heartbeat] NODE_ID not-a-uuid", 1));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[Heartbeat] no server node " + node +
                    " in server_nodes (run `server register`); heartbeat not recorded",
                "[Heartbeat] node " + node + " recorded again",
                "[Heartbeat] no server node " + node +
                    " in server_nodes (run `server register`); heartbeat not recorded",
                "[Heartbeat] NODE_ID not-a-uuid is not a server node id; heartbeat not recorded",
            }));
  Sql("DELETE FROM server_nodes WHERE id = '" + node + "' RETURNING 1");
}

}  // namespace
}  // namespace tarnhold::daemon
