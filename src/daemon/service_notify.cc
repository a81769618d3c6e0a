/*
 * Sends readiness, status and watchdog messages through one callback, using up to two threads that
 * Ready starts. The ticker thread sends the summary and beats ticker_; the watchdog thread
 * compares that beat and the pop loop's with stale_after before each ping. Stopping and the
 * destructor share stopThreads, which ends and joins both.
 */
#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/log.h"
#include "daemon/ticker.h"

namespace tarnhold::daemon {

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return nullptr;
  Options options;
  uint64_t usec = 0;
  // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if present,
  // names this process.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // A WATCHDOG_USEC of 30000000 gives a ping every 15 seconds, which leaves room for a delayed
    // one.
    options.watchdog_ping = std::chrono::microseconds(usec / 2);
  }
  auto send = [](const std::string& state) {
    // The 0 keeps NOTIFY_SOCKET in the environment, where later sends look it up again. Failures
    // come back as a negative errno value, hence -r.
    if (int r = sd_notify(0, state.c_str()); r < 0) {
      log::Logf("[ERROR] service manager notification failed: {}",
                Error::FromErrno("sd_notify", -r).Message());
    }
  };
  return std::make_unique<ServiceNotifier>(send, options);
}

ServiceNotifier::ServiceNotifier(Send send, Options options)
    : send_(std::move(send)), options_(options) {}

ServiceNotifier::~ServiceNotifier() { stopThreads(); }

bool ServiceNotifier::loopsAlive() const {
  auto now = Liveness::Clock::now();
  bool ticker = now - ticker_.LastBeat() < options_.stale_after;
  bool pop = now - pop_loop_->LastBeat() < options_.stale_after || waiting_for_slot_();
  return ticker && pop;
}

void ServiceNotifier::Ready(const Liveness& pop_loop, std::function<bool()> waiting_for_slot,
                            Summary summary) {
  // Only the address is kept, so pop_loop must outlive the watchdog thread.
  pop_loop_ = &pop_loop;
  waiting_for_slot_ = std::move(waiting_for_slot);
  send_("READY=1\nSTATUS=" + summary());

  auto [ctx, cancel] = Context::Background().WithCancel();
  stop_ticker_ = cancel;
  // Beaten before the watchdog starts, so its first check counts from here.
  ticker_.Beat();
  ticker_thread_ = std::thread([this, ctx, summary = std::move(summary)] {
    RunTicker(ctx, options_.status_period, false, [&](const Context&) {
      send_("STATUS=" + summary());
      ticker_.Beat();
    });
  });

  if (!options_.watchdog_ping) return;
  watchdog_thread_ = std::thread([this] {
    bool warned = false;
    std::unique_lock lock(mu_);
    // A timeout returns false and leads to a ping check; a set stopping_ returns true and ends the
    // loop.
    while (!cv_.wait_for(lock, *options_.watchdog_ping, [this] { return stopping_; })) {
      if (loopsAlive()) {
        send_("WATCHDOG=1");
        warned = false;
      } else if (!warned) {
        // Once per stall: the manager restarts the agent when it lasts.
        log::Logf("[ERROR] watchdog: the queue loop or the ticker stopped turning; pings withheld");
        warned = true;
      }
    }
  });
}

void ServiceNotifier::Stopping(const std::string& status) {
  // Joining first keeps a late STATUS= from the ticker from replacing this one.
  stopThreads();
  send_("STOPPING=1\nSTATUS=" + status);
}

void ServiceNotifier::stopThreads() {
  {
    // Set under mu_, so the watchdog cannot miss the wake-up between testing stopping_ and going
    // to sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (stop_ticker_) stop_ticker_();
  // joinable is false for a thread never started or already joined, so the destructor may repeat
  // this after Stopping.
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  if (ticker_thread_.joinable()) ticker_thread_.join();
}

}  // namespace tarnhold::daemon
