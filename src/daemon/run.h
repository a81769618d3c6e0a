// The daemon's entry point: a daemon context that SIGINT or SIGTERM
// cancels, and the daemon's main function (the composition root's start-up
// and runner) under it.
//
// Run blocks SIGINT and SIGTERM in the calling thread, so every thread
// started afterwards inherits the mask, and a watcher thread takes them
// with sigwait: the first one cancels the daemon context, later ones are
// swallowed, and none ends the process by itself. SIGHUP and SIGUSR1 are
// taken the same way and only logged as ignored. The mask stays in place
// after Run returns, so a late signal cannot kill the process while it
// winds down. Call Run before starting other threads.
//
// Thread safety: call once per process, from the main task.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::daemon {

// Runs daemon_main under the daemon context until it returns, then cancels
// the context; returns daemon_main's result.
Status Run(const std::function<Status(const Context&)>& daemon_main);

// Blocks SIGINT and SIGTERM in the calling thread and starts a detached
// watcher that calls on_first_signal once, on the first of them, and
// swallows the rest. Fails when the watcher cannot be started.
Status WatchStopSignals(std::function<void()> on_first_signal);

}  // namespace tarnhold::daemon
