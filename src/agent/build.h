// The composition root: builds every task handler and periodic task with
// what each one uses, in registration order, for the daemon runner. This is
// the one place that sees all the subsystems; they in turn never include
// agent/.
//
// To add a handler or a task, construct it at its numbered place in
// BuildHandlers or BuildTasks and give it, by constructor, only what it
// uses from Shared (or objects of its own built from them).
//
// Lifetime: handler tasks may outlive the runner (one still running at the
// shutdown deadline is left behind), so whatever a handler keeps must live
// for the process or be shared-owned. Everything in Shared does; a handler
// copies the configuration values it needs and holds references to the
// pool and the executor, and shared pointers to the Redis client.
//
// Thread safety: the builders run once, on the start-up thread, before any
// task exists.
#pragma once

#include <memory>
#include <optional>

#include "base/process.h"
#include "config/daemon_config.h"
#include "daemon/runner.h"
#include "db/pool.h"
#include "redis/client.h"

namespace tarnhold::agent {

// The process-lifetime dependencies shared by handlers and workers.
struct Shared {
  const config::DaemonConfig& cfg;
  db::Pool& pool;
  // The daemon's one Redis client, also the queue subscriber's.
  std::shared_ptr<redis::RedisClient> redis;
  // The process runner every external program goes through; tests hand in
  // one that forces failures.
  Executor& executor;
};

// The Redis client's settings: "<RedisHost>:<RedisPort>", the password
// (empty: none) and the database number.
redis::RedisOptions RedisOptionsFrom(const config::DaemonConfig& cfg);

// The task handlers, in registration order.
daemon::Handlers BuildHandlers(const Shared& shared);

// The periodic tasks, in start order, after the queue subscriber that the
// runner starts first.
daemon::DaemonTasks BuildTasks(const Shared& shared);

// The metrics endpoint, when METRICS_LISTEN is set: turns the metrics on,
// adds the families read at scrape time (queue depths, certificate expiry)
// and binds the address, so a taken port fails start-up. nullopt when
// metrics are off.
Result<std::optional<daemon::DaemonTask>> BuildMetricsEndpoint(const Shared& shared);

}  // namespace tarnhold::agent
