/*
 * Runs one UPDATE per tick for this node's row and sorts the result into a State. Start hands Beat
 * to the ticker. Beat compares the new State with state_, kept from the previous beat without a
 * lock, so beats must not overlap.
 */
#include "daemon/heartbeat.h"

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "daemon/ticker.h"
#include "db/params.h"

namespace tarnhold::daemon {

Status Heartbeat::Start(const Context& ctx) {
  RunTicker(ctx, interval_, true, [this](const Context& c) { Beat(c); });
  return Fail(ctx.Err());
}

void Heartbeat::Beat(const Context& ctx) {
  State now;
  std::string detail;
  // Checked first, since the $1::uuid cast would reject such an id and it would be logged as a
  // database failure.
  if (!IsUUID(node_id_)) {
    now = State::kNotUUID;
  } else {
    // The same clock as `server register` writes: UTC in a column without
    // a time zone.
    auto n = db_.Exec(ctx.WithTimeout(kHeartbeatTimeout),
                      "UPDATE server_nodes SET last_heartbeat = (NOW() AT TIME ZONE 'UTC') "
                      "WHERE id = $1::uuid AND deleted_at IS NULL",
                      {db::Text(node_id_)});
    if (!n) {
      // Tests the caller's ctx, so a statement that only exceeds its own 10 s still counts as
      // kFailing.
      if (ctx.Done()) return;  // the daemon is stopping
      now = State::kFailing;
      detail = n.error().Message();
    } else {
      now = *n == 0 ? State::kMissing : State::kOk;
    }
  }
  // From kOk, the run kFailing, kFailing, kOk logs twice; a changed error text alone logs nothing.
  if (now == state_) return;
  State before = state_;
  state_ = now;
  std::string node = EscapeField(node_id_);
  switch (now) {
    case State::kOk:
      if (before != State::kUnknown) log::Logf("[Heartbeat] node {} recorded again", node);
      break;
    case State::kMissing:
      log::Logf(
          "[Heartbeat] no server node {} in server_nodes (run `server register`); "
          "heartbeat not recorded",
          node);
      break;
    case State::kFailing:
      log::Logf("[ERROR] [Heartbeat] cannot record heartbeat of node {} in server_nodes: {}", node,
                detail);
      break;
    case State::kNotUUID:
      log::Logf("[Heartbeat] NODE_ID {} is not a server node id; heartbeat not recorded", node);
      break;
    case State::kUnknown:
      break;
  }
}

}  // namespace tarnhold::daemon
