/*
 * Sends raw event text through a Manager and checks the log lines, the handlers that ran and how
 * each message was settled. TestHandler supplies the behaviour, Gate holds handlers in the middle
 * of a run, and CountingStarter replaces the task starter where no task should be asked for.
 * Handlers run apart from the calling thread, so tests wait for a log line, and mostly for an idle
 * manager, before they compare results. LogCapture and Gate are declared before the Manager so
 * that they outlive it.
 */
#include "daemon/manager.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/event.h"
#include "log_capture.h"

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;
using tarnhold::testing::LogCapture;

// A handler for one event type whose behaviour each test chooses.
class TestHandler : public Handler {
 public:
  using Behaviour = std::function<Status(const Event&)>;
  // Without a behaviour the handler succeeds at once.
  TestHandler(std::string name, std::string type, Behaviour behaviour = nullptr)
      : name_(std::move(name)), type_(std::move(type)), behaviour_(std::move(behaviour)) {}

  // The match is exact and case-sensitive, which the "SSL.ISSUE" case further down relies on.
  bool CanHandle(std::string_view type) const override { return type == type_; }
  Status Handle(const Event& ev) override {
    // Counted before the behaviour runs, so a call that blocks, fails or throws is counted too.
    calls_.fetch_add(1);
    return behaviour_ ? behaviour_(ev) : Ok();
  }
  std::string Name() const override { return name_; }
  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  std::string type_;
  Behaviour behaviour_;
  // Atomic because handler tasks increment it while the test thread may read it.
  std::atomic<int> calls_{0};
};

// Lets handler runs block until the test releases them, one event at a time.
class Gate {
 public:
  // The condition is checked before sleeping, so an id opened before its handler arrives is not
  // lost. Opened ids stay in the set, and a released handler reports success.
  Status Wait(const Event& ev) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_.count(ev.ID) > 0 || all_; });
    return Ok();
  }
  void Open(const std::string& id) {
    std::lock_guard lock(mu_);
    open_.insert(id);
    // Handlers waiting for different ids share this condition variable. Waking just one could pick
    // the handler of e2 when e1 was opened, and e1 would sleep on.
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> open_;
  bool all_ = false;
};

// Polls for up to about 5 seconds (1000 rounds of 5 ms) and returns false if tasks are still in
// flight. Tests call it after waiting for a handler's closing log line, since that line alone does
// not show that the in-flight count has dropped.
bool WaitIdle(const Manager& m) {
  for (int i = 0; i < 1000 && m.InFlight() != 0; ++i) std::this_thread::sleep_for(5ms);
  return m.InFlight() == 0;
}

// Tasks of different handlers may log in any order, so lines are compared as a multiset: order is
// ignored, but a missing or doubled line still shows.
std::multiset<std::string> Masked(const std::vector<std::string>& lines) {
  std::multiset<std::string> out;
  for (const auto& l : lines) out.insert(LogCapture::MaskDurations(l));
  return out;
}

TEST(Manager, DispatchesToEveryAcceptingHandler) {
  LogCapture logs;
  Manager m;
  auto a = std::make_shared<TestHandler>("a-handler", "site.config.requested");
  auto b = std::make_shared<TestHandler>("b-handler", "ssl.issue");
  // The wrapped error reads outermost first, which gives "write vhost: boom" in the failed line.
  auto c = std::make_shared<TestHandler>("c-handler", "site.config.requested", [](const Event&) {
    return Status(Fail(Wrap(Error("boom"), "write vhost")));
  });
  m.Register(a);
  m.Register(b);
  m.Register(c);

  m.ProcessEvent(
      R"({"type":"site.config.requested","id":"e1","node_id":"n1","payload":{"task_id":"t-1"}})");
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success", 1) &&
              logs.WaitForCount("[HANDLER] failed", 1));
  ASSERT_TRUE(WaitIdle(m));

  auto lines = logs.Lines();
  ASSERT_FALSE(lines.empty());
  // The received line is written before any task starts.
  EXPECT_EQ(LogCapture::MaskDurations(lines[0]),
            "[EVENT] received | type=site.config.requested | id=e1 | node=n1 | latency=<d>");
  // The whole set is compared, so a line from b-handler, which does not accept this type, would
  // fail the test.
  EXPECT_EQ(Masked(lines), (std::multiset<std::string>{
                               "[EVENT] received | type=site.config.requested | id=e1 | node=n1 | "
                               "latency=<d>",
                               "[HANDLER] start | handler=a-handler | event=e1 | task_id=t-1",
                               "[HANDLER] start | handler=c-handler | event=e1 | task_id=t-1",
                               "[HANDLER] success | handler=a-handler | event=e1 | duration=<d>",
                               "[HANDLER] failed | handler=c-handler | event=e1 | duration=<d> | "
                               "error=write vhost: boom",
                           }));
  EXPECT_EQ(a->calls(), 1);
  EXPECT_EQ(b->calls(), 0);
  EXPECT_EQ(c->calls(), 1);
}

// Task ids that are numbers arrive as doubles and print in a short form: 123456 stays plain, while
// 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. A missing and a null task_id give the same
// text.
TEST(Manager, TaskIdIsPrintedAsText) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"task_id": "abc-1"})", "abc-1"},
      {R"({})", "%!s(<nil>)"},
      {R"({"task_id": null})", "%!s(<nil>)"},
      {R"({"task_id": 12})", "12"},
      {R"({"task_id": 1.5})", "1.5"},
      {R"({"task_id": -3})", "-3"},
      {R"({"task_id": 123456})", "123456"},
      {R"({"task_id": 1000000})", "1e+06"},
      {R"({"task_id": 1234567})", "1.234567e+06"},
      {R"({"task_id": 0.0001})", "0.0001"},
      {R"({"task_id": 0.00001})", "1e-05"},
      {R"({"task_id": true})", "true"},
  };
  LogCapture logs;
  Manager m;
  m.Register(std::make_shared<TestHandler>("h", "ssl.issue"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The doubled braces are literal braces to fmt. The index gives each case its own event id,
    // from e0 to e11, so its start line can be found again.
    m.ProcessEvent(
        fmt::format(R"({{"type":"ssl.issue","id":"e{}","payload":{}}})", i, cases[i].payload));
  }
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success", std::size(cases)));
  ASSERT_TRUE(WaitIdle(m));

  std::map<std::string, std::string> task_ids;  // event id -> task_id text
  const std::string start = "[HANDLER] start | handler=h | event=";
  for (const auto& line : logs.Lines()) {
    if (!line.starts_with(start)) continue;
    size_t bar = line.find(" | task_id=");
    // 11 is the length of " | task_id=". A line ending in "event=e0 | task_id=abc-1" is stored as
    // e0 -> abc-1.
    task_ids[line.substr(start.size(), bar - start.size())] = line.substr(bar + 11);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Looking up an id with no start line yields an empty string, which no case expects, so a lost
    // line fails here.
    EXPECT_EQ(task_ids["e" + std::to_string(i)], cases[i].want) << cases[i].payload;
  }
}

// A starter that records how many tasks were asked for and runs none.
struct CountingStarter {
  // Shared ownership lets the starter function given to the Manager and the test count on the same
  // number, whatever happens to this struct.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  TaskStarter fn() {
    return [n = started](std::function<void()>) { n->fetch_add(1); };
  }
};

TEST(Manager, UndecodableMessagesAreLoggedAndDropped) {
  struct Case {
    std::string raw;
    std::string logged_raw;
  } cases[] = {
      {"{bad", "{bad"},
      {R"({"type":"ssl.issue","payload":[1]})", R"({"type":"ssl.issue","payload":[1]})"},
      {R"({"type":"ssl.issue","timestamp":""})", R"({"type":"ssl.issue","timestamp":""})"},
      {R"({"type":"user.provisioning.requested","payload":{"password":"hunter2"},"id":1})",
       R"({"type":"user.provisioning.requested","payload":{"password":"[REDACTED]"},"id":1})"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    CountingStarter starter;
    Manager m(kDefaultMaxInFlight, starter.fn());
    m.Register(std::make_shared<TestHandler>("h", "ssl.issue"));
    // Both types used in the decodable parts of the cases have a handler, so a message is dropped
    // because decoding failed and not for want of a handler.
    m.Register(std::make_shared<TestHandler>("p", "user.provisioning.requested"));
    m.ProcessEvent(c.raw);
    ASSERT_TRUE(logs.WaitForCount("[ERROR]", 1));
    // The reason is taken from DecodeEvent itself, so this test pins the frame of the line and the
    // masked raw text, not the parser's wording. In the last case the numeric id makes the message
    // undecodable, and its password must still be masked.
    auto want = "[ERROR] invalid event JSON: " + DecodeEvent(c.raw).error().Message() +
                " | raw: " + c.logged_raw;
    // Exactly one line: an undecodable message gets no received line.
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{want});
    EXPECT_EQ(starter.started->load(), 0) << c.raw;
    EXPECT_EQ(m.InFlight(), 0u);
  }
}

TEST(Manager, UnhandledTypeGetsOnlyTheReceivedLine) {
  // An unknown type, no type at all, and a served type in another casing. Envelope keys ignore
  // case, but the type's value does not.
  for (std::string raw :
       {R"({"type":"nope","id":"e9"})", R"({"id":"e9"})", R"({"type":"SSL.ISSUE","id":"e9"})"}) {
    LogCapture logs;
    CountingStarter starter;
    Manager m(kDefaultMaxInFlight, starter.fn());
    m.Register(std::make_shared<TestHandler>("h", "ssl.issue"));
    m.ProcessEvent(raw);
    ASSERT_TRUE(logs.WaitForCount("[EVENT]", 1));
    auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << raw;
    auto type = DecodeEvent(raw)->Type;
    EXPECT_EQ(LogCapture::MaskDurations(lines[0]),
              "[EVENT] received | type=" + type + " | id=e9 | node= | latency=<d>");
    EXPECT_EQ(starter.started->load(), 0) << raw;
  }
}

TEST(Manager, SlowHandlerDoesNotHoldUpTheNextMessage) {
  LogCapture logs;
  Gate gate;
  Manager m;
  m.Register(std::make_shared<TestHandler>("slow", "site.backup.requested",
                                           [&](const Event& ev) { return gate.Wait(ev); }));
  m.ProcessEvent(R"({"type":"site.backup.requested","id":"e1"})");
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] start | handler=slow | event=e1", 1));
  // e1 is still running: the next message is received and started at once.
  m.ProcessEvent(R"({"type":"site.backup.requested","id":"e2"})");
  ASSERT_TRUE(logs.WaitForCount("[EVENT] received", 2));
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] start | handler=slow | event=e2", 1));
  // Both handlers are held by the gate, so a success line here would mean that one had not waited.
  EXPECT_EQ(LogCapture::Count(logs.Lines(), "[HANDLER] success"), 0u);
  EXPECT_EQ(m.InFlight(), 2u);

  gate.OpenAll();
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success", 2));
  ASSERT_TRUE(WaitIdle(m));
}

// Drain names what is still running at its deadline, oldest first, and
// returns as soon as the last task finishes.
TEST(Manager, DrainWaitsForRunningTasksUntilItsDeadline) {
  LogCapture logs;
  Gate gate;
  Manager m;
  m.Register(std::make_shared<TestHandler>("slow", "site.backup.requested",
                                           [&](const Event& ev) { return gate.Wait(ev); }));
  m.ProcessEvent(R"({"type":"site.backup.requested","id":"e1"})");
  m.ProcessEvent(R"({"type":"site.backup.requested","id":"e2"})");
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] start", 2));

  gate.Open("e1");
  // Only e1 was released, so this drain runs into its 300 ms deadline and must report e2.
  auto left = m.Drain(std::chrono::steady_clock::now() + 300ms);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].handler, "slow");
  EXPECT_EQ(left[0].event_id, "e2");

  // Runs on another thread because it blocks until e2 ends. Its 10 s deadline lies beyond the 5 s
  // wait below, so a result in time comes from the finished task and not from the deadline.
  auto draining = std::async(std::launch::async,
                             [&] { return m.Drain(std::chrono::steady_clock::now() + 10s); });
  EXPECT_EQ(draining.wait_for(50ms), std::future_status::timeout);
  gate.OpenAll();
  ASSERT_EQ(draining.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(draining.get().empty());
  EXPECT_TRUE(logs.WaitForCount("[HANDLER] success", 2));
}

TEST(Manager, WaitForSlotHonoursTheCap) {
  LogCapture logs;
  Gate gate;
  Manager m(2);
  m.Register(std::make_shared<TestHandler>("h", "ssl.install",
                                           [&](const Event& ev) { return gate.Wait(ev); }));
  ASSERT_TRUE(m.WaitForSlot(Context::Background()).has_value());
  m.ProcessEvent(R"({"type":"ssl.install","id":"e1"})");
  ASSERT_TRUE(m.WaitForSlot(Context::Background()).has_value());
  m.ProcessEvent(R"({"type":"ssl.install","id":"e2"})");
  // Waiting for a slot does not take one: two waits and two events leave the count at 2, not 4.
  EXPECT_EQ(m.InFlight(), 2u);

  // Full: a wait ends only with its context.
  auto timed = m.WaitForSlot(Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(Code::kDeadlineExceeded));

  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init-capture gives the closure its own copy of the context, which came from a structured
  // binding.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] { return m.WaitForSlot(ctx); });
  // Still blocked before cancel() is called, so the error that follows comes from the
  // cancellation.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto canceled = waiting.get();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(Code::kCanceled));

  // A finished task frees its slot and wakes the waiter.
  auto freed = std::async(std::launch::async, [&] { return m.WaitForSlot(Context::Background()); });
  EXPECT_EQ(freed.wait_for(50ms), std::future_status::timeout);
  gate.Open("e1");
  ASSERT_EQ(freed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(freed.get().has_value());
  // e1 has left and the woken waiter added nothing, so only e2 is counted.
  EXPECT_EQ(m.InFlight(), 1u);

  gate.OpenAll();
  ASSERT_TRUE(WaitIdle(m));
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] success", 2));
}

TEST(Manager, TaskThatCannotStartIsLoggedFreesItsSlotAndComesBackLater) {
  LogCapture logs;
  std::system_error refused(std::make_error_code(std::errc::resource_unavailable_try_again));
  // The starter throws instead of running the task, with the same error std::thread raises when
  // the system cannot create a thread. With a cap of 1, a single slot that was not given back
  // would block everything after it.
  Manager m(1, [&](std::function<void()>) { throw refused; });
  m.Register(std::make_shared<TestHandler>("h", "ssl.issue"));
  std::optional<Settlement> settled;
  m.Deliver(R"({"type":"ssl.issue","id":"e1"})", [&](Settlement s) { settled = s; });
  // No task ever ran, so the settlement has to arrive before Deliver returns.
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->kind, Settlement::Kind::kRetryLater);
  ASSERT_TRUE(logs.WaitForCount("[ERROR]", 1));
  auto lines = logs.Lines();
  // The received line and the error, with no start line for a task that never began.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::string("[ERROR] cannot start handler task | handler=h | event=e1 | "
                                  "error=") +
                          refused.what());
  EXPECT_EQ(m.InFlight(), 0u);
  // If the failed start had kept the only slot, this wait would end after 1 s with an error.
  EXPECT_TRUE(m.WaitForSlot(Context::Background().WithTimeout(1s)).has_value());
}

TEST(Manager, HandlerExceptionBecomesAFailure) {
  LogCapture logs;
  Manager m;
  // The lambda only throws, so without the explicit return type it would be deduced as void and
  // not fit Behaviour. An exception leaving a thread's function would end the process, so it has
  // to be turned into a failure before that.
  m.Register(std::make_shared<TestHandler>(
      "thrower", "ssl.issue", [](const Event&) -> Status { throw std::runtime_error("kaboom"); }));
  m.ProcessEvent(R"({"type":"ssl.issue","id":"e1"})");
  ASSERT_TRUE(logs.WaitForCount("[HANDLER] failed", 1));
  ASSERT_TRUE(WaitIdle(m));
  EXPECT_EQ(LogCapture::MaskDurations(logs.Lines().back()),
            "[HANDLER] failed | handler=thrower | event=e1 | duration=<d> | "
            "error=unexpected exception: kaboom");
}

// How each kind of message is settled, and where it runs. The agent is node
// "n1"; events without a node or naming it run here, others are forwarded
// to their node's list when that list can exist and dropped otherwise.
TEST(Manager, EveryMessageIsSettledOnce) {
  struct Case {
    std::string name;
    std::string raw;
    Settlement::Kind want;
    // Empty unless the message is forwarded; then it joins the node and the type, as in
    // event_queue:n2:ssl.issue.
    std::string forward_key;
    // How many times the handler must have been called: 0 for messages that are dropped or
    // forwarded.
    int runs;
  };
  const Case cases[] = {
      {"handled", R"({"type":"ssl.issue","id":"e1"})", Settlement::Kind::kFinished, "", 1},
      {"own node", R"({"type":"ssl.issue","id":"e1","node_id":"n1"})", Settlement::Kind::kFinished,
       "", 1},
      {"failed for good", R"({"type":"ssl.issue","id":"fail"})", Settlement::Kind::kFinished, "",
       1},
      {"unreachable service", R"({"type":"ssl.issue","id":"retry"})", Settlement::Kind::kRetryLater,
       "", 1},
      {"undecodable", R"({"type":)", Settlement::Kind::kFinished, "", 0},
      {"unserved type", R"({"type":"nobody.serves.this","id":"e1"})", Settlement::Kind::kFinished,
       "", 0},
      {"another node", R"({"type":"ssl.issue","id":"e1","node_id":"n2"})",
       Settlement::Kind::kForward, "event_queue:n2:ssl.issue", 0},
      {"another node, unknown type", R"({"type":"x.y","id":"e1","node_id":"n2"})",
       Settlement::Kind::kFinished, "", 0},
      {"another node, unusable id", R"({"type":"ssl.issue","id":"e1","node_id":"n2 x"})",
       Settlement::Kind::kFinished, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Manager m;
    m.SetNodeID("n1");
    // The event id picks the outcome. Both error cases return Fail, but a plain error settles as
    // kFinished, while one wrapped in RetryLater settles as kRetryLater.
    auto handler = std::make_shared<TestHandler>("h", "ssl.issue", [](const Event& ev) -> Status {
      if (ev.ID == "fail") return Fail(Error("refused", Code::kInvalidArgument));
      if (ev.ID == "retry")
        return Fail(RetryLater(Error("connection refused", Code::kUnavailable)));
      return Ok();
    });
    m.Register(handler);
    std::promise<Settlement> settled;
    std::atomic<int> settlements{0};
    m.Deliver(c.raw, [&](Settlement s) {
      // A second set_value on a promise throws, so only the first settlement is passed on. Further
      // ones are just counted and show up in the check for exactly 1.
      if (settlements.fetch_add(1) == 0) settled.set_value(std::move(s));
    });
    auto got = settled.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto s = got.get();
    EXPECT_EQ(s.kind, c.want);
    EXPECT_EQ(s.forward_key, c.forward_key);
    // Waiting for idle first gives a running task the time to finish, so the call and settlement
    // counts below are final.
    ASSERT_TRUE(WaitIdle(m));
    EXPECT_EQ(handler->calls(), c.runs);
    EXPECT_EQ(settlements.load(), 1);
    if (c.want == Settlement::Kind::kRetryLater) {
      ASSERT_TRUE(logs.WaitForCount("[HANDLER] retry later | handler=h | event=retry", 1));
    }
    if (c.want == Settlement::Kind::kForward) {
      ASSERT_TRUE(
          logs.WaitForCount("[EVENT] forwarded to its node | type=ssl.issue | id=e1 | "
                            "node=n2 | queue=event_queue:n2:ssl.issue",
                            1));
    }
  }
}

}  // namespace
}  // namespace tarnhold::daemon
