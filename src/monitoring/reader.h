// The source side of the traffic pipeline: follows the access log from the
// position saved on the last run, parses each line into an access Event and
// hands the events, in batches, to the counting side through a bounded
// queue. The state file remembers how far the log has been counted, and in
// which file, so that a restart neither re-counts nor skips traffic:
//   {"offset":N,"dev":D,"ino":I}
// The saved offset is the end of the last line the counting side has
// recorded (Counted), never the follower's read-ahead. A state file with
// "offset" alone still loads and is checked by the log's length only.
//
// Thread safety: Start runs on one thread; Counted, scheduleSave and
// flushState may be called from any thread. Saves are serialised, so the
// timer and the final save never write the ".tmp" file at once, and each
// writes the newest counted position.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "monitoring/access_log.h"
#include "monitoring/follower.h"

namespace tarnhold::monitoring {

// A position in the log: offset, and the file it belongs to when known.
struct LogPosition {
  int64_t offset = 0;
  std::optional<FileIdentity> file;
};

// Events of consecutive lines and the position just past the last of them
// (parse errors included, so the position also moves over bad lines).
struct EventBatch {
  std::vector<Event> events;
  LogPosition position;
};

// A queue bounded by the number of events it holds (a batch larger than
// the room left waits until the queue is empty).
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // Waits while full; false when ctx ended first.
  bool Push(const Context& ctx, EventBatch batch);
  // Waits for a batch; nullopt when ctx ended first.
  std::optional<EventBatch> Pop(const Context& ctx);
  std::optional<EventBatch> TryPop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventBatch> items_;  // guarded by mu_
  size_t count_ = 0;              // events held, guarded by mu_
  size_t capacity_;
};

using ParseFunc = Result<Event> (*)(std::string_view line);

class Reader {
 public:
  Reader(std::string log_path, std::string state_path, FollowerOptions follow = {});

  // Follows the log until ctx ends (its error is returned, after a final
  // save). Lines that do not parse print "parse error: ..." and are
  // dropped; failures to reach the log print "tail error: ..." once and
  // are retried.
  Status Start(const Context& ctx, EventQueue& out, ParseFunc parse);

  // The counting side has recorded everything up to `position`.
  void Counted(const LogPosition& position);

  // Reads the state file into the counted position; missing is no error.
  Status loadState();
  // Marks the position dirty and arms the 5-s save timer when none is.
  void scheduleSave();
  // Writes the counted position: temp file, fsync, rename.
  Status flushState();

  LogPosition position() const;

 private:
  void saveLoop(std::stop_token stop);

  std::string logPath_, statePath_;
  FollowerOptions follow_;
  mutable std::shared_mutex mu_;
  LogPosition offset_;  // guarded by mu_
  std::mutex saveMu_;
  std::condition_variable_any saveCv_;
  bool dirty_ = false;                                              // guarded by saveMu_
  std::optional<std::chrono::steady_clock::time_point> saveTimer_;  // guarded by saveMu_
  bool followUp_ = false;                                           // guarded by saveMu_
  std::mutex writeMu_;                                              // one state write at a time
};

}  // namespace tarnhold::monitoring
