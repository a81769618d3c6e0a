// Readiness, status and watchdog notifications to the service manager
// (systemd's notification socket, NOTIFY_SOCKET).
//
// The runner says READY=1 once the dispatcher and every task run, keeps a
// one-line STATUS= summary fresh from a ticker of its own, and says
// STOPPING=1 when the drain begins. With a watchdog asked for (WATCHDOG_USEC
// naming this process), a separate thread sends WATCHDOG=1 every half
// interval, but only while both loops it watches are turning: the queue
// pop loop (its Liveness is beaten on every pass) and the status ticker (it
// beats on every tick). A pop loop that waits for a free handler slot is
// busy, not stuck, and counts as alive while it waits. So an agent whose
// loop dead-locks or hangs stops pinging and gets restarted, and a busy one
// never does.
//
// Without NOTIFY_SOCKET, FromEnvironment returns null and nothing runs.
//
// Thread safety: Ready and Stopping are called by the runner's thread, in
// that order, once each; the destructor stops the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "daemon/liveness.h"

namespace tarnhold::daemon {

// How long a watched loop may go without a beat and still count as alive.
// One pass of the pop loop waits at most about twelve seconds (a pop's wait
// and its grace, then the pause after a failure); a slow queue-type check
// can add more.
inline constexpr std::chrono::seconds kLoopStaleAfter{45};
inline constexpr std::chrono::seconds kStatusPeriod{5};

class ServiceNotifier {
 public:
  // Delivers one notification (newline-separated assignments).
  using Send = std::function<void(const std::string&)>;
  // The STATUS= text.
  using Summary = std::function<std::string()>;

  struct Options {
    // Interval between watchdog pings; none means no watchdog.
    std::optional<std::chrono::microseconds> watchdog_ping;
    std::chrono::nanoseconds stale_after = kLoopStaleAfter;
    std::chrono::nanoseconds status_period = kStatusPeriod;
  };

  // Null unless NOTIFY_SOCKET is set. The watchdog pings at half of
  // WATCHDOG_USEC when the manager asked this process for one.
  static std::unique_ptr<ServiceNotifier> FromEnvironment();

  ServiceNotifier(Send send, Options options);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends READY=1 with the first summary and starts the status ticker and
  // the watchdog. pop_loop is beaten by the pop loop; waiting_for_slot says
  // whether it is parked on a full set of handler slots.
  void Ready(const Liveness& pop_loop, std::function<bool()> waiting_for_slot, Summary summary);

  // Stops the pings and the status ticker and sends STOPPING=1.
  void Stopping(const std::string& status);

 private:
  bool loopsAlive() const;
  void stopThreads();

  Send send_;
  Options options_;
  const Liveness* pop_loop_ = nullptr;
  std::function<bool()> waiting_for_slot_;
  Liveness ticker_;

  std::function<void()> stop_ticker_;
  std::thread ticker_thread_;
  std::thread watchdog_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace tarnhold::daemon
