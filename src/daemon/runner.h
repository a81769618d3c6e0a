// The daemon runner: connects the parts of the daemon in a fixed order
// (Redis client, database pool, nginx runtime preparation, dispatcher and
// handlers, vhost templates, queue subscriber), starts the long-running
// tasks side by side and ends as soon as the first of them returns.
//
// The tasks it starts are detached: when Start returns, the remaining tasks
// and any running handler tasks are neither stopped nor waited for; they end
// with the process. Neither the Redis client nor the pool is closed.
//
// Thread safety: a Runner is used by one caller; Start runs once.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/daemon_config.h"

namespace tarnhold::daemon {

class Runner {
 public:
  explicit Runner(config::DaemonConfig cfg) : cfg_(std::move(cfg)) {}

  // Start-up, then waiting for the first task to return. Prints
  // "service exited: <value>" and returns that value, except that a daemon
  // whose context was cancelled (a stop was requested) reports no error.
  Status Start(const Context& ctx);

 private:
  config::DaemonConfig cfg_;
};

Runner NewRunner(config::DaemonConfig cfg);

}  // namespace tarnhold::daemon
