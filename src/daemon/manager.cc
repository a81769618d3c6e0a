#include "daemon/manager.h"

#include <malloc.h>
#include <pthread.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "metrics/metrics.h"

namespace tarnhold::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// What the log shows for a payload member that is absent or null.
constexpr std::string_view kMissingValue = "%!s(<nil>)";

// The payload's "task_id" as text: the panel sends a string, shown as is.
std::string TaskIdText(const nlohmann::json& payload) {
  const nlohmann::json* v = payload::Find(payload, "task_id");
  if (v == nullptr || v->is_null()) return std::string(kMissingValue);
  return payload::Text(*v);
}

std::string DurationSince(Clock::time_point start) { return FormatDuration(Clock::now() - start); }

// The event type as a metrics label: a queued type, else "other" (the type
// comes from the message, and labels must stay a small fixed set).
std::string_view TypeLabel(std::string_view type) {
  for (std::string_view known : kQueuedEventTypes) {
    if (type == known) return known;
  }
  return "other";
}

// How much of an undecodable message its log line shows.
constexpr size_t kRawExcerpt = 1024;

// The raw message for the log line: secrets redacted, cut to kRawExcerpt
// bytes (at a character boundary) with the whole size noted, and escaped
// like every other field that comes from a message.
std::string RawExcerpt(std::string_view raw) {
  std::string redacted = RedactSecrets(raw);
  if (redacted.size() <= kRawExcerpt) return EscapeField(redacted);
  size_t cut = kRawExcerpt;
  // Back off over continuation bytes so the cut splits no character.
  while (cut > kRawExcerpt - 3 && (static_cast<unsigned char>(redacted[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", EscapeField(std::string_view(redacted).substr(0, cut)),
                     raw.size());
}

// Node ids go into Redis key names: a short run of plain characters.
bool IsPlainNodeID(std::string_view node) {
  if (node.empty() || node.size() > 64) return false;
  for (char c : node) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool SameNode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsQueuedType(std::string_view type) {
  for (auto t : kQueuedEventTypes) {
    if (t == type) return true;
  }
  return false;
}

Status RunHandler(Handler& handler, const Event& ev) {
  auto start = Clock::now();
  std::string name = handler.Name();
  // The event's fields come from outside: escaped so they cannot break the line.
  std::string id = LogField(ev.ID);
  log::Logf("[HANDLER] start | handler={} | event={} | task_id={}", name, id,
            LogField(TaskIdText(ev.Payload)));
  metrics::HandlerRun metered(TypeLabel(ev.Type), name);  // metrics hook: in flight from here
  Status st;
  // A handler reports failures as values; an exception escaping one must
  // still end as its failure line, not take the daemon down.
  try {
    st = handler.Handle(ev);
  } catch (const std::exception& ex) {
    st = Fail(Errorf(Code::kInternal, "unexpected exception: {}", ex.what()));
  } catch (...) {
    st = Fail(Error("unexpected exception", Code::kInternal));
  }
  metered.Finish(st);  // metrics hook: outcome and duration
  if (!st && IsRetryLater(st.error())) {
    log::Logf("[HANDLER] retry later | handler={} | event={} | duration={} | error={}", name, id,
              DurationSince(start), LogField(st.error().Message()));
  } else if (!st) {
    log::Logf("[HANDLER] failed | handler={} | event={} | duration={} | error={}", name, id,
              DurationSince(start), LogField(st.error().Message()));
  } else {
    log::Logf("[HANDLER] success | handler={} | event={} | duration={}", name, id,
              DurationSince(start));
  }
  return st;
}

// Runs every task on a thread of its own at once, but reuses the threads of
// finished tasks: starting a thread costs more than most events' dispatch,
// and a burst would otherwise create and tear down one per event. A few
// idle threads (kKeptIdle) wait for work for a minute; the others end after
// a short grace, so a burst's threads are gone within seconds of its end.
// When the last of those ends, with every thread left idle, the heap's free
// pages go back to the system: a burst's peak would otherwise stay resident
// in the allocator's per-thread arenas.
class ThreadReuser {
 public:
  static ThreadReuser& Shared() {
    static std::once_flag once;
    std::call_once(once, [] {
      instance_ = new ThreadReuser;
      // A forked child has none of the parent's threads: it starts from an
      // empty set. The old one (its mutex held across the fork) is left.
      ::pthread_atfork([] { instance_->mu_.lock(); }, [] { instance_->mu_.unlock(); },
                       [] { instance_ = new ThreadReuser; });
    });
    // Never destroyed: idle threads may still wait on it while the process
    // exits.
    return *instance_;
  }

  // Throws std::system_error when a new thread is needed and cannot start.
  void Start(std::function<void()> task) {
    bool handed_over = false;
    {
      std::lock_guard lock(mu_);
      if (idle_ > 0) {
        --idle_;  // that thread is now spoken for
        queue_.push_back(std::move(task));
        handed_over = true;
      } else {
        ++live_;
      }
    }
    if (handed_over) {
      cv_.notify_one();  // outside the lock, so the woken thread need not wait for it
      return;
    }
    try {
      std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
    } catch (...) {
      std::lock_guard lock(mu_);
      --live_;
      throw;
    }
  }

 private:
  static constexpr size_t kKeptIdle = 4;
  static constexpr auto kKeptLifetime = std::chrono::seconds(60);
  static constexpr auto kSurplusLifetime = std::chrono::seconds(1);

  void work(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;
      std::unique_lock lock(mu_);
      ++idle_;
      while (queue_.empty()) {
        auto lifetime = idle_ <= kKeptIdle ? kKeptLifetime : kSurplusLifetime;
        if (cv_.wait_for(lock, lifetime) == std::cv_status::timeout && queue_.empty()) {
          --idle_;  // with nothing queued, every idle thread is unclaimed
          --live_;
          bool quiet = idle_ == live_ && lifetime == kSurplusLifetime && idle_ <= kKeptIdle;
          lock.unlock();
          if (quiet) ::malloc_trim(0);
          return;
        }
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  static inline ThreadReuser* instance_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;  // idle threads not yet claimed by a queued task; guarded by mu_
  size_t live_ = 0;  // threads started and not ended; guarded by mu_
};

void StartOnOwnThread(std::function<void()> task) { ThreadReuser::Shared().Start(std::move(task)); }

}  // namespace

// The count of tasks in flight is an atomic so that the slot check takes no
// lock; the mutex and condition variable serve a waiting subscriber or a
// draining runner, and guard the list of running tasks that a drain names.
struct Manager::Slots {
  explicit Slots(size_t max) : max_in_flight(max == 0 ? 1 : max) {}

  bool Free() const { return in_flight.load() < max_in_flight; }
  std::list<RunningHandler>::iterator Take(RunningHandler task) {
    in_flight.fetch_add(1);
    std::lock_guard lock(mu);
    return running.insert(running.end(), std::move(task));
  }
  void Give(std::list<RunningHandler>::iterator task) {
    {
      std::lock_guard lock(mu);
      running.erase(task);
    }
    in_flight.fetch_sub(1);
    // A waiter registers before it checks the count, so either it sees this
    // release or this sees it (both sides are sequentially consistent).
    if (waiters.load() > 0) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  const size_t max_in_flight;
  std::atomic<size_t> in_flight{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable cv;
  std::list<RunningHandler> running;  // guarded by mu
};

Manager::Manager(size_t max_in_flight, TaskStarter starter)
    : slots_(std::make_shared<Slots>(max_in_flight)),
      starter_(starter ? std::move(starter) : TaskStarter(StartOnOwnThread)) {}

std::shared_ptr<Manager> NewManager(size_t max_in_flight, TaskStarter starter) {
  return std::make_shared<Manager>(max_in_flight, std::move(starter));
}

void Manager::Register(std::shared_ptr<Handler> handler) {
  handlers_.push_back(std::move(handler));
}

// One delivered message's handler tasks: the last one to return reports
// the settlement, a retry when any of them asked for one.
struct Manager::Settling {
  Settling(size_t tasks, SettleFn fn) : remaining(tasks), settle(std::move(fn)) {}
  void Returned(bool retry) {
    if (retry) retry_later.store(true);
    if (remaining.fetch_sub(1) != 1) return;
    if (settle) {
      Settlement s;
      if (retry_later.load()) s.kind = Settlement::Kind::kRetryLater;
      settle(std::move(s));
    }
  }
  std::atomic<size_t> remaining;
  std::atomic<bool> retry_later{false};
  SettleFn settle;
};

void Manager::ProcessEvent(std::string_view raw) { Deliver(raw, {}); }

void Manager::Deliver(std::string_view raw, SettleFn settle) {
  auto finished = [&settle] {
    if (settle) settle(Settlement{});
  };
  auto start = Clock::now();
  auto decoded = DecodeEvent(raw);
  if (!decoded) {
    metrics::MessageDropped("decode");  // metrics hook
    log::Logf("[ERROR] invalid event JSON: {} | raw: {}", LogField(decoded.error().Message()),
              RawExcerpt(raw));
    return finished();
  }
  auto ev = std::make_shared<const Event>(std::move(*decoded));
  metrics::EventReceived(TypeLabel(ev->Type));  // metrics hook
  log::Logf("[EVENT] received | type={} | id={} | node={} | latency={}", LogField(ev->Type),
            LogField(ev->ID), LogField(ev->NodeID), DurationSince(start));

  if (!ev->NodeID.empty() && !node_id_.empty() && !SameNode(ev->NodeID, node_id_)) {
    // Another node's work: it goes, unchanged, to that node's own list.
    if (!IsPlainNodeID(ev->NodeID) || !IsQueuedType(ev->Type)) {
      log::Logf("[ERROR] event for another node dropped: no such queue | type={} | id={} | node={}",
                LogField(ev->Type), LogField(ev->ID), LogField(ev->NodeID));
      return finished();
    }
    std::string key = NodeQueueKey(ev->NodeID, ev->Type);
    log::Logf("[EVENT] forwarded to its node | type={} | id={} | node={} | queue={}",
              EscapeField(ev->Type), LogField(ev->ID), EscapeField(ev->NodeID), EscapeField(key));
    if (settle) settle(Settlement{.kind = Settlement::Kind::kForward, .forward_key = key});
    return;
  }

  std::vector<std::shared_ptr<Handler>> accepting;
  for (const auto& handler : handlers_) {
    if (handler->CanHandle(ev->Type)) accepting.push_back(handler);
  }
  if (accepting.empty()) return finished();
  auto settling = std::make_shared<Settling>(accepting.size(), std::move(settle));
  for (const auto& handler : accepting) startTask(handler, ev, settling);
}

void Manager::startTask(const std::shared_ptr<Handler>& handler, std::shared_ptr<const Event> ev,
                        std::shared_ptr<Settling> settling) {
  auto entry = slots_->Take(RunningHandler{handler->Name(), LogField(ev->ID)});
  try {
    starter_([handler, ev, slots = slots_, entry, settling] {
      // Settled before the slot is given back, so that whoever waits for a
      // slot finds the settlement already reported.
      struct Release {
        Slots& slots;
        std::list<RunningHandler>::iterator entry;
        ~Release() { slots.Give(entry); }
      } release{*slots, entry};
      Status st = RunHandler(*handler, *ev);
      settling->Returned(!st && IsRetryLater(st.error()));
    });
  } catch (const std::exception& ex) {
    slots_->Give(entry);
    log::Logf("[ERROR] cannot start handler task | handler={} | event={} | error={}",
              handler->Name(), LogField(ev->ID), ex.what());
    // The system is short of threads for now: the message is kept and
    // delivered again later.
    settling->Returned(true);
  }
}

Status Manager::WaitForSlot(const Context& ctx) {
  if (slots_->Free()) return Ok();
  // Registered before the lock is taken: a context that is already cancelled
  // runs the callback right here.
  auto wake = ctx.OnCancel([slots = slots_] {
    std::lock_guard lock(slots->mu);
    slots->cv.notify_all();
  });
  slots_->waiters.fetch_add(1);
  {
    std::unique_lock lock(slots_->mu);
    auto deadline = ctx.Deadline();
    while (!slots_->Free() && !ctx.Done()) {
      if (deadline) {
        slots_->cv.wait_until(lock, *deadline);
      } else {
        slots_->cv.wait(lock);
      }
    }
  }
  slots_->waiters.fetch_sub(1);
  if (slots_->Free()) return Ok();
  return Fail(ctx.Err());
}

size_t Manager::InFlight() const { return slots_->in_flight.load(); }

size_t Manager::FreeSlots() const {
  size_t used = slots_->in_flight.load();
  return used >= slots_->max_in_flight ? 0 : slots_->max_in_flight - used;
}

std::string NodeQueueKey(std::string_view node_id, std::string_view event_type) {
  return fmt::format("event_queue:{}:{}", node_id, event_type);
}

std::string DescribeMessage(std::string_view raw) {
  auto ev = DecodeEvent(raw);
  if (!ev) return "raw=" + RawExcerpt(raw);
  return fmt::format("type={} | id={}", LogField(ev->Type), LogField(ev->ID));
}

std::vector<RunningHandler> Manager::Drain(Clock::time_point deadline) {
  slots_->waiters.fetch_add(1);
  std::unique_lock lock(slots_->mu);
  slots_->cv.wait_until(lock, deadline, [this] { return slots_->in_flight.load() == 0; });
  std::vector<RunningHandler> left(slots_->running.begin(), slots_->running.end());
  lock.unlock();
  slots_->waiters.fetch_sub(1);
  return left;
}

}  // namespace tarnhold::daemon
