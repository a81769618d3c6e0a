#include "daemon/service_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;

// Notifications as the service manager would receive them.
class Inbox {
 public:
  ServiceNotifier::Send Sender() {
    return [this](const std::string& s) {
      std::lock_guard lock(mu_);
      got_.push_back(s);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return std::count(v.begin(), v.end(), s);
}

ServiceNotifier::Options FastOptions() {
  return {.watchdog_ping = 20ms, .stale_after = 250ms, .status_period = 20ms};
}

// The pings follow the loops: a turning loop, or one parked on a full set
// of handler slots, is pinged for; a loop that stopped turning is not.
TEST(ServiceNotifier, PingsOnlyWhileThePopLoopTurnsOrWaitsForASlot) {
  struct Case {
    const char* name;
    bool beating;
    bool waiting_for_slot;
    bool want_pings;
  };
  const Case cases[] = {
      {"turning", true, false, true},
      {"parked on full slots", false, true, true},
      {"stuck", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;
    Liveness pop;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      while (!stop) {
        if (c.beating) pop.Beat();
        std::this_thread::sleep_for(5ms);
      }
    });
    {
      ServiceNotifier n(inbox.Sender(), FastOptions());
      n.Ready(
          pop, [&] { return c.waiting_for_slot; }, [] { return std::string("idle"); });
      EXPECT_EQ(inbox.Take().front(), "READY=1\nSTATUS=idle");
      // Past the stale limit, so a stuck loop's first beat has aged out.
      std::this_thread::sleep_for(450ms);
      (void)inbox.Take();
      std::this_thread::sleep_for(300ms);
      size_t pings = Count(inbox.Take(), "WATCHDOG=1");
      if (c.want_pings) {
        EXPECT_GE(pings, 3u);
      } else {
        EXPECT_EQ(pings, 0u);
      }
      n.Stopping("draining");
      (void)inbox.Take();
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(inbox.Take().empty()) << "nothing after STOPPING=1";
    }
    stop = true;
    loop.join();
  }
}

// A ticker stuck in a tick withholds the pings even with a turning pop loop;
// once it turns again they resume.
TEST(ServiceNotifier, StuckTickerWithholdsPings) {
  Inbox inbox;
  Liveness pop;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      pop.Beat();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::mutex stall;
  std::unique_lock hold(stall);
  std::atomic<int> ticks{0};
  {
    ServiceNotifier n(inbox.Sender(), FastOptions());
    n.Ready(
        pop, [] { return false; },
        [&] {
          // The first call is READY's; the ticker's first tick blocks here.
          if (ticks++ > 0) std::lock_guard wait(stall);
          return std::string("s");
        });
    std::this_thread::sleep_for(450ms);
    (void)inbox.Take();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Count(inbox.Take(), "WATCHDOG=1"), 0u);
    hold.unlock();
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(Count(inbox.Take(), "WATCHDOG=1"), 3u);
    n.Stopping("draining");
  }
  stop = true;
  loop.join();
}

TEST(ServiceNotifier, WithoutWatchdogOnlyReadyStatusAndStopping) {
  Inbox inbox;
  Liveness pop;
  auto opts = FastOptions();
  opts.watchdog_ping.reset();
  ServiceNotifier n(inbox.Sender(), opts);
  n.Ready(
      pop, [] { return false; }, [] { return std::string("3 events served, 1 in flight"); });
  std::this_thread::sleep_for(100ms);
  n.Stopping("draining");
  auto got = inbox.Take();
  EXPECT_EQ(got.front(), "READY=1\nSTATUS=3 events served, 1 in flight");
  EXPECT_EQ(got.back(), "STOPPING=1\nSTATUS=draining");
  EXPECT_EQ(Count(got, "WATCHDOG=1"), 0u);
  EXPECT_GE(Count(got, "STATUS=3 events served, 1 in flight"), 2u);
}

}  // namespace
}  // namespace tarnhold::daemon
