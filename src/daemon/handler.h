// The contract every task handler fulfils. The dispatcher asks each
// registered handler whether it serves an event type and runs Handle in a
// task of its own for each one that does.
//
// Handle receives no context: each handler sets its own time limits from a
// fresh root, independent of daemon shutdown. Its returned error reaches only
// the dispatcher's log line, so a handler records every outcome the panel
// must see (status columns, task rows, Redis hashes) itself before it
// returns.
//
// Thread safety: CanHandle and Name are called from the dispatching task;
// Handle runs concurrently with other Handle calls on the same handler,
// including for two events of the same type, so a handler serialises
// whatever it must itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnhold::daemon {

struct Event;  // daemon/event.h

class Handler {
 public:
  virtual ~Handler() = default;
  // True for exactly the event types this handler serves: a whole,
  // case-sensitive comparison with no side effects.
  virtual bool CanHandle(std::string_view event_type) const = 0;
  virtual Status Handle(const Event& event) = 0;
  // Fixed name used in log lines.
  virtual std::string Name() const = 0;
};

}  // namespace tarnhold::daemon
