// The daemon behind the `agent` command: the start-up sequence over the
// parts that agent/build.h wires, under the stop signals of daemon/run.h.
//
// Thread safety: Run is called once per process, from the main thread,
// before any other thread is started.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/daemon_config.h"
#include "db/pool.h"

namespace tarnhold::agent {

// Runs the daemon until it ends. `pool` must live for the rest of the
// process: handler tasks still running at the shutdown deadline keep using
// it.
Status Run(const config::DaemonConfig& cfg, db::Pool& pool);

// The start-up sequence and the runner under an existing daemon context;
// Run's work once the stop signals are watched.
Status Start(const Context& ctx, const config::DaemonConfig& cfg, db::Pool& pool);

}  // namespace tarnhold::agent
