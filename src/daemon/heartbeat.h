// The node's sign of life: last_heartbeat of this node's server_nodes row
// (NODE_ID) is set at start and then every interval (30 s), each time in one
// statement under a deadline of its own. A missing row (the node is not
// registered, or was deleted) and a failing database are logged once per
// change of state, never fatal: the agent serves events all the same.
//
// Thread safety: Start blocks its calling task until ctx is cancelled; one
// Heartbeat runs one loop.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::daemon {

inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};

class Heartbeat {
 public:
  Heartbeat(db::Querier& db, std::string node_id,
            std::chrono::nanoseconds interval = kHeartbeatInterval)
      : db_(db), node_id_(std::move(node_id)), interval_(interval) {}

  // Beats until ctx is cancelled; returns the context's error then.
  Status Start(const Context& ctx);

  // One beat: sets last_heartbeat, logs a change of state.
  void Beat(const Context& ctx);

 private:
  enum class State { kUnknown, kOk, kMissing, kFailing, kNotUUID };

  db::Querier& db_;
  std::string node_id_;
  std::chrono::nanoseconds interval_;
  State state_ = State::kUnknown;
};

}  // namespace tarnhold::daemon
