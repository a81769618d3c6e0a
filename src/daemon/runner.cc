#include "daemon/runner.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "daemon/service_notify.h"
#include "daemon/subscriber.h"

namespace tarnhold::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's long-running tasks, one thread each. The values they return
// are kept in the order they came; the first one ends the daemon. Threads
// are joined once their task returned; one that has not returned by the
// deadline is detached (its state is shared, so it may end later safely).
class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (auto& t : threads_) {
      if (t.joinable()) t.detach();
    }
  }

  void Start(const Context& ctx, DaemonTask task) {
    size_t index = names_.size();
    names_.push_back(task.name);
    {
      std::lock_guard lock(state_->mu);
      state_->done.push_back(false);
    }
    try {
      threads_.emplace_back([ctx, run = std::move(task.run), state = state_, index] {
        Status st = run(ctx);
        std::lock_guard lock(state->mu);
        state->exits.push_back(std::move(st));
        state->done[index] = true;
        state->cv.notify_all();
      });
    } catch (const std::exception& ex) {
      threads_.emplace_back();  // keeps indices aligned
      std::lock_guard lock(state_->mu);
      state_->exits.push_back(
          Fail(Errorf(Code::kInternal, "start {}: {}", names_[index], ex.what())));
      state_->done[index] = true;
      state_->cv.notify_all();
    }
  }

  Status First() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [this] { return !state_->exits.empty(); });
    return state_->exits.front();
  }

  // Waits for the task at `index` until the deadline; true when it returned.
  bool Join(size_t index, Clock::time_point deadline) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->cv.wait_until(lock, deadline, [&] { return bool(state_->done[index]); })) {
        return false;
      }
    }
    if (threads_[index].joinable()) threads_[index].join();
    return true;
  }

  size_t size() const { return names_.size(); }
  const std::string& name(size_t index) const { return names_[index]; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Status> exits;  // guarded by mu
    std::vector<bool> done;     // guarded by mu
  };

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
};

constexpr size_t kSubscriberTask = 0;

}  // namespace

Status Runner::Start(const Context& ctx, std::shared_ptr<redis::RedisClient> redis,
                     Handlers handlers, DaemonTasks tasks) {
  auto manager = NewManager(options_.max_in_flight);
  manager->SetNodeID(options_.node_id);
  for (auto& handler : handlers) manager->Register(std::move(handler));
  auto pop_loop = std::make_shared<Liveness>();
  const auto created = pop_loop->LastBeat();
  auto subscriber = NewSubscriber(std::move(redis), manager,
                                  SubscriberOptions{.max_message_size = options_.max_message_size,
                                                    .liveness = pop_loop,
                                                    .node_id = options_.node_id});

  // The tasks run under a child context, so that a task ending by itself
  // stops the others as a stop signal would.
  auto [run_ctx, stop_tasks] = ctx.WithCancel();
  TaskGroup group;
  group.Start(run_ctx, {"queue subscriber",
                        [subscriber](const Context& c) { return subscriber->Start(c); }});
  for (auto& task : tasks) group.Start(run_ctx, std::move(task));

  // Null unless a service manager listens.
  auto notifier = ServiceNotifier::FromEnvironment();
  if (notifier) {
    // Ready means the pop loop turns: its first pass is awaited (briefly).
    for (auto until = Clock::now() + std::chrono::seconds(5);
         pop_loop->LastBeat() == created && !ctx.Done() && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t cap = options_.max_in_flight;
    notifier->Ready(
        *pop_loop, [manager, cap] { return manager->InFlight() >= cap; },
        [manager, pop_loop] {
          return fmt::format("{} events served, {} in flight", pop_loop->Served(),
                             manager->InFlight());
        });
  }

  Status first = group.First();
  // A requested stop (the stop signals cancel the daemon context) is a clean
  // end whichever task noticed it first and however it put it.
  if (ctx.Canceled()) first = Ok();
  stop_tasks();

  if (notifier) {
    notifier->Stopping(fmt::format("draining, {} events served, {} in flight", pop_loop->Served(),
                                   manager->InFlight()));
  }

  // The subscriber first, so that no handler task starts behind the drain.
  auto deadline = Clock::now() + options_.drain_timeout;
  (void)group.Join(kSubscriberTask, deadline);  // named below when it did not stop
  for (const auto& left : manager->Drain(deadline)) {
    log::Logf("[HANDLER] still running at shutdown | handler={} | event={}", left.handler,
              left.event_id);
  }
  // Only once the subscriber has returned: it is the one user of its state.
  if (group.Join(kSubscriberTask, Clock::now())) {
    if (auto st = subscriber->Flush(OutcomeContext()); !st) {
      log::Logf("[ERROR] cannot settle finished events in {}: {}", ProcessingKey(options_.node_id),
                st.error().Message());
    }
  }
  for (size_t i = 0; i < group.size(); ++i) {
    if (!group.Join(i, deadline)) {
      log::Logf("[ERROR] task still running at shutdown | task={}", group.name(i));
    }
  }
  out::Printf("service exited: {}\n", ErrorText(first));
  return first;
}

}  // namespace tarnhold::daemon
