/*
 * Implements contexts as handles on shared State nodes linked into a tree. A child copies its
 * parent's deadline when made, may only shorten it, and is stopped by a callback on the parent's
 * stop source, so cancellation runs down and never up. A deadline raises no stop; it is compared
 * with the clock when asked.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace tarnhold {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive
  // Declared last, so destroyed first: the callback is unregistered before the parent is released.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context OutcomeContext() { return Context::Background().WithTimeout(kOutcomeBudget); }

namespace {
std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<std::stop_token> extra) {
  auto child = std::make_shared<Context::State>();
  child->deadline = parent->deadline;
  child->parent = parent;
  std::stop_source src = child->source;
  // If the parent is already stopped, the callback runs inside this constructor and the child
  // starts out cancelled. It captures a copy of the source, not the child, which avoids an
  // ownership cycle.
  child->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  if (extra) {
    // The extra token's callback lives in a second parent-like link.
    auto holder = std::make_shared<Context::State>();
    holder->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        *extra, std::function<void()>([src]() mutable { src.request_stop(); }));
    // The holder takes over the hold on the real parent, since child->parent now points to the
    // holder.
    holder->parent = parent;
    child->parent = holder;
  }
  return child;
}
}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = MakeChild(state_, std::nullopt);
  std::stop_source src = child->source;
  return {Context(child), [src]() mutable { src.request_stop(); }};
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  auto child = MakeChild(state_, std::nullopt);
  auto when = Clock::now() + d;
  // The earlier one wins: with 2 s left in the parent, a 10 s timeout still ends after 2 s.
  if (!child->deadline || when < *child->deadline) child->deadline = when;
  return Context(child);
}

Context Context::WithStopToken(std::stop_token token) const {
  return Context(MakeChild(state_, token));
}

bool Context::Canceled() const { return state_->source.stop_requested(); }

bool Context::Done() const {
  return Canceled() || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::CanceledError() { return Error("context canceled", Code::kCanceled); }
Error Context::DeadlineError() {
  return Error("context deadline exceeded", Code::kDeadlineExceeded);
}

// Call it once Done() is true; a live context would also give the deadline error.
Error Context::Err() const { return Canceled() ? CanceledError() : DeadlineError(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero()
             ? std::chrono::nanoseconds(0)
             : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Clock::now() + d;
  bool deadline_first = state_->deadline && *state_->deadline < until;
  if (deadline_first) until = *state_->deadline;
  // With a predicate that is always false, only a stop or the time ends the wait, not a spurious
  // wake-up.
  cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  // True only after a full sleep: with 1 s left, a 5 s sleep waits 1 s and returns false.
  return !deadline_first && !Done();
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  // Dropping the returned pointer unregisters fn. A passed deadline does not call it.
  return std::make_shared<std::stop_callback<std::function<void()>>>(state_->source.get_token(),
                                                                     std::move(fn));
}

}  // namespace tarnhold
