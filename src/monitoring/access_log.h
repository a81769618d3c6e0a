// One line of nginx's combined access log as an access Event, read by a
// hand-written scanner (no regular expression on the hot path). It accepts
// exactly the lines of the pattern
//   ^(\S+)\s+-\s+(\S+)\s+\[([^\]]+)\]\s+"([^"]*)"\s+(\d{3})\s+(\d+|-)\s+"([^"]*)"\s+"([^"]*)"
// with \s = [\t\n\f\r ] and anything after the user agent ignored.
//
// Thread safety: ParseLine is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnhold::monitoring {

// An access-log request (distinct from the queue envelope).
struct Event {
  std::chrono::system_clock::time_point Timestamp{};
  int TimestampOffsetSeconds = 0;  // the zone offset the line was written with
  std::string RemoteAddr;
  std::string RemoteUser;
  std::string Method;
  std::string Path;
  std::string Protocol;
  int StatusCode = 0;
  int64_t BytesSent = 0;
  std::string Referer;
  std::string UserAgent;
};

class Nginx {
 public:
  // "parse error: line does not match nginx combined format",
  // "parse timestamp: ..." or "parse bytes: ..." on failure.
  static Result<Event> ParseLine(std::string_view line);
};

// nginx's local-time form "02/Jan/2006:15:04:05 -0700": real dates only.
Result<std::pair<std::chrono::system_clock::time_point, int>> ParseLogTime(std::string_view s);

}  // namespace tarnhold::monitoring
