// The agent's own metrics and the hooks that feed them: the dispatcher
// (events received, finished and dropped, handler durations, tasks in
// flight), the periodic workers (last success, failures), nginx control
// (configuration tests, reloads and restarts) and the access-log follower
// (bytes not yet read).
//
// Metrics are off unless the composition root calls Enable, once, before
// any task starts (METRICS_LISTEN is set). Until then every hook returns
// after one atomic load and allocates nothing, so an agent without metrics
// keeps its footprint. The hooks are process-wide because they sit in
// several layers (daemon, nginx, monitoring, certs, sites); the registry is
// still made in one place and handed to the endpoint from there.
//
// Label values are fixed words of this program (handler and worker names,
// outcomes) or event types the caller has already mapped onto the known
// set; every family is also capped (registry.h).
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"

namespace tarnhold::metrics {

// Turns the metrics on and returns the registry holding them; later calls
// return the same registry. Families added to it by the caller (scrape-time
// collectors) must be added before the endpoint serves.
Registry& Enable();
bool Enabled();

// A raw message popped and then dropped: reason "size" (over the limit) or
// "decode" (not an event).
void MessageDropped(std::string_view reason);
// A decoded event; type is one of the known event types or "other".
void EventReceived(std::string_view type);

// One handler task, from its start to its outcome: counts it in flight
// while it lives and records the outcome ("success", "retry" for a
// RetryLater error, "failure") and the duration when it ends.
class HandlerRun {
 public:
  HandlerRun(std::string_view type, std::string_view handler);
  ~HandlerRun();
  HandlerRun(const HandlerRun&) = delete;
  HandlerRun& operator=(const HandlerRun&) = delete;
  void Finish(const Status& outcome);

 private:
  bool on_;
  bool finished_ = false;
  std::string type_, handler_;
  std::chrono::steady_clock::time_point start_;
};

// One pass of a periodic worker ("system_monitor", "traffic", ...): a
// success stamps the time, a failure counts.
void WorkerPass(std::string_view worker, bool ok);

// One `nginx -t`; one systemctl reload or restart (action "reload" or
// "restart").
void NginxConfigTest(bool ok);
void NginxReload(std::string_view action, bool ok);

// Bytes of the access log written and not yet read by the follower.
void AccessLogLag(int64_t bytes);

}  // namespace tarnhold::metrics
