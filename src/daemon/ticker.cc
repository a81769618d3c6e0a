#include "daemon/ticker.h"

namespace tarnhold::daemon {

void RunTicker(const Context& ctx, std::chrono::seconds interval, bool run_at_start,
               const std::function<void(const Context&)>& tick) {
  RunTicker(ctx, std::chrono::nanoseconds(interval), run_at_start, tick);
}

void RunTicker(const Context& ctx, std::chrono::nanoseconds interval, bool run_at_start,
               const std::function<void(const Context&)>& tick) {
  using Clock = Context::Clock;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  Clock::time_point next = Clock::now() + (run_at_start ? Clock::duration::zero() : interval);
  while (!ctx.Done()) {
    if (!ctx.SleepFor(next - Clock::now())) return;
    tick(ctx);
    next += interval;
    auto now = Clock::now();
    // Overran: the latest missed deadline becomes the one pending tick, due
    // now; the earlier ones are dropped and the grid is kept.
    if (next <= now) next += ((now - next) / interval) * interval;
  }
}

}  // namespace tarnhold::daemon
