// The dispatcher: decodes each raw queue message into an Event, logs it and
// starts one task per registered handler that accepts the event's type.
// ProcessEvent never waits for handlers.
//
// Each message ends with one settlement, reported through the callback
// given to Deliver once every handler task it started has returned: it is
// finished (handled, or dropped as undecodable or unserved), to be delivered
// again later (a handler returned a RetryLater error), or to be moved to
// another node's list (its node_id names another node). The subscriber acts
// on it in Redis; the dispatcher itself never touches the queues.
//
// Tasks in flight are capped (kDefaultMaxInFlight unless told otherwise).
// The cap is not enforced inside ProcessEvent, which must never block;
// instead the queue subscriber calls WaitForSlot before each pop, so while
// every slot is busy the surplus events stay in Redis. A task that cannot be
// started (the system refuses a thread) is logged and dropped; it never
// brings the daemon down.
//
// Handler tasks run on threads of a shared set (a thread whose task finished
// may take the next one). They keep what they use alive themselves and are
// not cut short by the daemon's cancellation: at shutdown the runner calls
// Drain, which waits for them up to a deadline and names the ones still
// running then.
//
// Thread safety: Register is called during start-up only, before the first
// ProcessEvent. ProcessEvent, WaitForSlot, InFlight and Drain are safe to
// call concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/handler.h"

namespace tarnhold::daemon {

inline constexpr size_t kDefaultMaxInFlight = 256;

// How a delivered message ended.
struct Settlement {
  enum class Kind {
    kFinished,    // handled or dropped: its outcome is recorded or logged
    kRetryLater,  // a handler could not reach a service: deliver it again later
    kForward,     // meant for another node: move it, unchanged, to forward_key
  };
  Kind kind = Kind::kFinished;
  std::string forward_key;  // kForward only
};

// Called once per delivered message, from whichever task ends it last.
using SettleFn = std::function<void(Settlement)>;

// Receives raw queue messages from the subscriber.
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual void ProcessEvent(std::string_view raw) = 0;
  // Processes one message and reports how it ended through settle (at once
  // or later, from another task). The default processes it and reports it
  // finished.
  virtual void Deliver(std::string_view raw, SettleFn settle) {
    ProcessEvent(raw);
    if (settle) settle(Settlement{});
  }
  // How many more messages it can take now (at least one when WaitForSlot
  // has just returned).
  virtual size_t FreeSlots() const { return 1; }
  // Messages handed over whose settlement has not been reported yet.
  virtual size_t InFlight() const { return 0; }
  // Returns once the processor can take another message (at once unless it
  // limits its work), or with the context's error when ctx ends first.
  virtual Status WaitForSlot(const Context& ctx) {
    (void)ctx;
    return Ok();
  }
};

// Starts a task detached from the caller. It throws std::system_error when
// the task cannot be started, as std::thread does.
using TaskStarter = std::function<void(std::function<void()> task)>;

// A handler task that has started and not yet finished.
struct RunningHandler {
  std::string handler;   // the handler's Name()
  std::string event_id;  // the event's ID, escaped for log lines
};

class Manager : public MessageProcessor {
 public:
  // starter is a seam for tests that force start failures; empty means a
  // thread of its own per task (threads of finished tasks are reused).
  explicit Manager(size_t max_in_flight = kDefaultMaxInFlight, TaskStarter starter = {});

  // The node this agent serves (NODE_ID): an event naming another node is
  // forwarded to that node's list instead of run. Empty runs every event.
  void SetNodeID(std::string node_id) { node_id_ = std::move(node_id); }

  // Appends a handler; every accepting handler runs, in registration order.
  void Register(std::shared_ptr<Handler> handler);

  void ProcessEvent(std::string_view raw) override;
  void Deliver(std::string_view raw, SettleFn settle) override;
  // Waits while max_in_flight tasks are running.
  Status WaitForSlot(const Context& ctx) override;
  size_t FreeSlots() const override;

  // Handler tasks started and not yet finished.
  size_t InFlight() const override;

  // Waits until no handler task is running or the deadline passes, and
  // returns the tasks still running then (empty when all finished), oldest
  // first. Call it once nothing calls ProcessEvent any more.
  std::vector<RunningHandler> Drain(std::chrono::steady_clock::time_point deadline);

  struct Slots;

 private:
  struct Settling;
  void startTask(const std::shared_ptr<Handler>& handler, std::shared_ptr<const Event> ev,
                 std::shared_ptr<Settling> settling);

  std::vector<std::shared_ptr<Handler>> handlers_;
  std::string node_id_;
  std::shared_ptr<Slots> slots_;
  TaskStarter starter_;
};

// The key of node_id's own list for event_type: "event_queue:<node>:<type>".
std::string NodeQueueKey(std::string_view node_id, std::string_view event_type);

// "type=<type> | id=<id>" of a raw message for a log line, each field
// escaped and cut to 1 KiB; an undecodable message shows as
// "raw=<excerpt>" instead.
std::string DescribeMessage(std::string_view raw);

std::shared_ptr<Manager> NewManager(size_t max_in_flight = kDefaultMaxInFlight,
                                    TaskStarter starter = {});

}  // namespace tarnhold::daemon
