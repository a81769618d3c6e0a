// The daemon runner: runs built parts. It registers the task handlers with
// the dispatcher, starts the queue subscriber and the periodic tasks side by
// side, each on a thread it owns, and ends as soon as the first of them
// returns. What the parts are and how they are built is the composition
// root's business (agent/); the runner knows none of them.
//
// Shutdown loses no started work. When the first task returns (a stop
// signal cancelled the daemon context, or a task ended by itself), the
// runner cancels the remaining tasks: the subscriber stops popping at once
// and the periodic tasks stop at their next wait. Handler tasks already
// running are not cancelled; they get up to the drain time to finish and
// record their outcome, and any still running at the deadline is logged by
// name and event id and left behind. What finished is then settled in Redis
// (its message leaves the processing list); what did not stays there and is
// delivered again at the next start. The runner then prints
// "service exited: <value>" and returns. Whatever a handler left running
// can still touch must therefore live for the process or be shared-owned.
//
// Thread safety: a Runner is used by one caller; Start runs once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/handler.h"
#include "daemon/manager.h"
#include "redis/client.h"

namespace tarnhold::daemon {

inline constexpr std::chrono::seconds kDefaultDrainTimeout{30};

// A long-running task: runs under the daemon context until it is cancelled
// or the task ends by itself, and returns why it ended.
struct DaemonTask {
  std::string name;  // for log lines
  std::function<Status(const Context&)> run;
};

using Handlers = std::vector<std::shared_ptr<Handler>>;
using DaemonTasks = std::vector<DaemonTask>;

struct RunnerOptions {
  // How long running handler tasks (and tasks that are stopping) are waited
  // for once the daemon ends.
  std::chrono::seconds drain_timeout = kDefaultDrainTimeout;
  size_t max_in_flight = kDefaultMaxInFlight;
  // Queue messages above this size are dropped unread by the subscriber.
  size_t max_message_size = 8 << 20;
  // This agent's node (NODE_ID): events for other nodes are forwarded, and
  // the node's own queues and processing list are used.
  std::string node_id{};
};

class Runner {
 public:
  explicit Runner(RunnerOptions options = {}) : options_(options) {}

  // Registers `handlers` in order, starts the queue subscriber over `redis`
  // and then `tasks` in order, each under ctx, and waits for the first task
  // to return. After the drain described above it prints
  // "service exited: <value>" and returns that value, except that a daemon
  // whose context was cancelled (a stop was requested) reports no error.
  Status Start(const Context& ctx, std::shared_ptr<redis::RedisClient> redis, Handlers handlers,
               DaemonTasks tasks);

 private:
  RunnerOptions options_;
};

}  // namespace tarnhold::daemon
