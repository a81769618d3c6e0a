// Cancellation and deadlines, passed explicitly as the first argument of
// anything that blocks. A Context is a cheap handle to shared state: copies
// see the same cancellation. Children made with WithCancel/WithTimeout are
// cancelled when their parent is; a child's deadline never extends its
// parent's.
//
// Thread safety: all member functions are safe to call concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tarnhold {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context: never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by the returned function or by the parent.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child whose deadline is now + d, or the parent's when that is earlier.
  Context WithTimeout(std::chrono::nanoseconds d) const;
  // A child cancelled when `token` is stopped (e.g. a std::jthread's token).
  Context WithStopToken(std::stop_token token) const;

  bool Done() const;
  // kCanceled "context canceled" or kDeadlineExceeded "context deadline
  // exceeded"; only meaningful when Done().
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt: none). Never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  bool Canceled() const;

  // Sleeps for d, waking early on cancellation or the deadline. Returns true
  // when the full time passed and the context is still live.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Registers fn to run once when the context is cancelled (not on deadline
  // expiry). The registration lasts as long as the returned handle.
  [[nodiscard]] std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  static Error CanceledError();
  static Error DeadlineError();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The budget of a write that records an outcome the panel reads (a status
// column, a task or step row, a Redis task hash, an audit row). It is a fresh
// root, separate from the work's deadline, so a run that spent its time (a
// killed lego, a long chown, a lock wait) can still say that it failed.
inline constexpr std::chrono::seconds kOutcomeBudget{10};
Context OutcomeContext();

}  // namespace tarnhold
