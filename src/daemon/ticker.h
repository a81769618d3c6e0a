// The loop every periodic worker runs: call a tick every interval until the
// context is done. Deadlines stay on a fixed grid (start + k * interval), so
// a slow tick never shifts the ones after it. When a tick overruns one or
// more deadlines, a single pending tick runs right after it and the other
// missed ones are dropped, as a ticker channel with room for one tick does.
//
// Thread safety: RunTicker blocks its calling thread and runs every tick on
// it, one at a time; cancel ctx from any thread to stop it. It returns soon
// after the cancellation, once a tick that is running has returned.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"

namespace tarnhold::daemon {

// Runs tick(ctx) every interval; with run_at_start the first tick runs at
// once, otherwise one interval after the call.
void RunTicker(const Context& ctx, std::chrono::seconds interval, bool run_at_start,
               const std::function<void(const Context&)>& tick);

// The same with a finer interval, for tests. A non-positive interval is
// taken as one second rather than spinning.
void RunTicker(const Context& ctx, std::chrono::nanoseconds interval, bool run_at_start,
               const std::function<void(const Context&)>& tick);

}  // namespace tarnhold::daemon
