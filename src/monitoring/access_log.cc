/*
 * Turns one log line into an Event with a cursor that moves left to right and does not go back.
 * ParseLine first cuts the line into views of its fields, which settles whether the shape matches,
 * then converts the timestamp through ParseLogTime and the status and byte count digit by digit.
 * The text fields are copied into the Event last, once every check that can fail has passed. The
 * views point into the caller's line, which must stay alive for the length of the call.
 */
#include "monitoring/access_log.h"

#include <array>

#include "base/format.h"

namespace tarnhold::monitoring {

namespace {

// Vertical tab is left out, so it counts as part of a token, as \S does in the header's pattern.
inline bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool Digit(char c) { return c >= '0' && c <= '9'; }

Error NoMatch() { return Error("parse error: line does not match nginx combined format"); }

// A cursor over the line; every step either consumes what the pattern
// asks for or reports that the line does not match.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool spaces() {
    size_t start = i;
    while (i < s.size() && Space(s[i])) ++i;
    return i > start;
  }
  // Taking the longest run loses no match: the pattern wants white space after a token, and a
  // shorter run would be followed by a non-space.
  bool token(std::string_view& out) {
    size_t start = i;
    while (i < s.size() && !Space(s[i])) ++i;
    out = s.substr(start, i - start);
    return i > start;
  }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // Up to (not including) `stop`, then past it; at least `min` characters.
  bool until(char stop, size_t min, std::string_view& out) {
    size_t end = s.find(stop, i);
    // The cursor stays put on failure. With min 1 an empty [] is refused, while quoted passes 0
    // and so accepts an empty field.
    if (end == s.npos || end - i < min) return false;
    out = s.substr(i, end - i);
    i = end + 1;
    return true;
  }
  bool quoted(std::string_view& out) { return literal('"') && until('"', 0, out); }
};

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly n digits starting at `at`; out is left alone on failure. The callers ask for at
// most four digits, so v cannot overflow.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (!Digit(s[k])) return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<std::pair<std::chrono::system_clock::time_point, int>> ParseLogTime(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time {}: {}", Quote(s), why));
  };
  // 02/Jan/2006:15:04:05 -0700 is exactly 26 bytes.
  int day, year, hour, minute, second, zh, zm;
  // The length is tested first, which keeps the fixed indexes after it in bounds.
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' ||
      s[17] != ':' || s[20] != ' ' || (s[21] != '+' && s[21] != '-') || !Digits(s, 0, 2, day) ||
      !Digits(s, 7, 4, year) || !Digits(s, 12, 2, hour) || !Digits(s, 15, 2, minute) ||
      !Digits(s, 18, 2, second) || !Digits(s, 22, 2, zh) || !Digits(s, 24, 2, zm)) {
    return bad("not in the form 02/Jan/2006:15:04:05 -0700");
  }
  int month = 0;
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (s.substr(3, 3) == kMonths[k]) month = static_cast<int>(k) + 1;
  }
  if (month == 0) return bad("month out of range");
  // DaysIn indexes its table by month, so the month must be known by now. 29/Feb/2023 fails here.
  if (day < 1 || day > DaysIn(month, year)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  if (zh > 24 || zm > 59) return bad("time zone offset out of range");
  int offset = (zh * 3600 + zm * 60) * (s[21] == '-' ? -1 : 1);
  using namespace std::chrono;
  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                                 std::chrono::day{unsigned(day)}};
  auto local = date + hours(hour) + minutes(minute) + seconds(second);
  // 15:04:05 -0700 has the offset -25200, and subtracting it gives 22:04:05 UTC.
  auto at = local - seconds(offset);
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262).
  constexpr auto kLimit = std::chrono::duration_cast<seconds>(system_clock::duration::max());
  // Compared in whole seconds, before the conversion to the clock's finer unit, which a year such
  // as 9999 would overflow.
  if (at.time_since_epoch() >= kLimit || at.time_since_epoch() <= -kLimit) {
    return bad("out of range");
  }
  return std::pair{system_clock::time_point(at), offset};
}

Result<Event> Nginx::ParseLine(std::string_view line) {
  Scanner sc{line};
  std::string_view addr, user, time, request, status, bytes, referer, agent;
  bool ok = sc.token(addr) && sc.spaces() && sc.literal('-') && sc.spaces() && sc.token(user) &&
            sc.spaces() && sc.literal('[') && sc.until(']', 1, time) && sc.spaces() &&
            sc.quoted(request) && sc.spaces();
  if (ok) {
    size_t start = sc.i;
    while (sc.i < line.size() && Digit(line[sc.i])) ++sc.i;
    status = line.substr(start, sc.i - start);
    ok = status.size() == 3 && sc.spaces();
  }
  if (ok) {
    if (sc.literal('-')) {
      bytes = "-";
    } else {
      size_t start = sc.i;
      while (sc.i < line.size() && Digit(line[sc.i])) ++sc.i;
      bytes = line.substr(start, sc.i - start);
    }
    // bytes is empty when neither a dash nor a digit was found.
    ok = !bytes.empty() && sc.spaces() && sc.quoted(referer) && sc.spaces() && sc.quoted(agent);
  }
  if (!ok) return Fail(NoMatch());

  auto when = ParseLogTime(time);
  if (!when) return Fail(Wrap(when.error(), "parse timestamp"));

  Event ev;
  ev.Timestamp = when->first;
  ev.TimestampOffsetSeconds = when->second;
  ev.StatusCode = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  if (bytes != "-") {
    int64_t v = 0;
    for (char c : bytes) {
      // Tested before multiplying, so v itself cannot overflow. With v at 922337203685477580 a
      // further 7 still fits, giving INT64_MAX, and an 8 is refused.
      if (v > (INT64_MAX - (c - '0')) / 10) {
        return Fail(Errorf("parse bytes: value out of range: {}", bytes.substr(0, 32)));
      }
      v = v * 10 + (c - '0');
    }
    ev.BytesSent = v;
  }
  ev.RemoteAddr = addr;
  ev.RemoteUser = user;
  // At most three parts at single spaces; the protocol keeps any others.
  size_t sp1 = request.find(' ');
  if (sp1 == request.npos) {
    ev.Method = request;
    ev.Path = "/";
    ev.Protocol = "?";
  } else {
    ev.Method = request.substr(0, sp1);
    size_t sp2 = request.find(' ', sp1 + 1);
    if (sp2 == request.npos) {
      ev.Path = request.substr(sp1 + 1);
      ev.Protocol = "?";
    } else {
      // "GET /a b HTTP/1.1" gives the path "/a" and the protocol "b HTTP/1.1".
      ev.Path = request.substr(sp1 + 1, sp2 - sp1 - 1);
      ev.Protocol = request.substr(sp2 + 1);
    }
  }
  ev.Referer = referer;
  ev.UserAgent = agent;
  return ev;
}

}  // namespace tarnhold::monitoring
