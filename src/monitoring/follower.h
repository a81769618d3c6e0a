// A polling follower of one log file by name, hand-written for the
// access-log reader. It reads the file from a start position, hands over
// every complete line with the byte offset just past it, and keeps going
// across the ways logs change under it:
//  - growth: read as it comes, polled every 250 ms;
//  - truncation (size below the read position): read again from 0;
//  - rename or delete (the name now points elsewhere or nowhere): the old
//    file is read on until it has been quiet for 5 s (nginx writes there
//    until it reopens), then the file at the name is read from its start;
//  - a missing, unreadable or non-regular path (a FIFO must not block) is
//    retried every poll and reported once per distinct failure.
// It never gives up; only the context ends it. A partial last line waits
// for its line end. A line longer than the limit is dropped whole (memory
// stays bounded) and reported once, when its end arrives.
//
// Thread safety: a Follower is driven by one thread; the sink is called on
// that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::monitoring {

struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Where a saved position says to resume: its offset, and the identity of
// the file it was taken in when known. The follower resumes there only on
// the same file (by identity when known) at least that long; otherwise it
// reads from the start.
struct StartPosition {
  int64_t offset = 0;
  std::optional<FileIdentity> identity;
};

class FollowerSink {
 public:
  virtual ~FollowerSink() = default;
  // One complete line without its line break; end is the offset past it.
  virtual void Line(std::string_view line, int64_t end, FileIdentity file) = 0;
  // A line over the limit was dropped; end is the offset past it.
  virtual void TooLong(int64_t end, FileIdentity file) = 0;
  // A failure to open or read, once per distinct failure.
  virtual void Error(const std::string& text) = 0;
  // Called after each chunk read, before the follower reads on or waits.
  // An error ends Run with it.
  virtual Status Caught() = 0;
};

struct FollowerOptions {
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds quiet = std::chrono::seconds(5);
  size_t max_line = 1 << 20;
  size_t chunk = 256 << 10;
};

class Follower {
 public:
  Follower(std::string path, StartPosition start, FollowerOptions options = {});
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower();

  // Follows until ctx ends (its error is returned) or the sink fails.
  Status Run(const Context& ctx, FollowerSink& sink);

 private:
  bool open(FollowerSink& sink);
  void close();
  void consume(std::string_view data, FollowerSink& sink);
  void report(FollowerSink& sink, const std::string& text);

  std::string path_;
  StartPosition start_;
  FollowerOptions options_;
  bool firstOpen_ = true;
  int fd_ = -1;
  FileIdentity id_;
  int64_t pos_ = 0;        // file offset of the next byte read
  std::string partial_;    // bytes of the line being read
  bool skipping_ = false;  // dropping an over-long line up to its end
  std::string lastError_;
};

}  // namespace tarnhold::monitoring
