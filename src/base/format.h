// Formatting in the forms the panel and operators read: double-quoted
// strings with escapes, compact durations ("1.5s", "250ms", "12µs"),
// RFC 3339 times.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold {

// "\"text\"" with \", \\, control characters and invalid UTF-8 escaped.
std::string Quote(std::string_view s);

// Every piece of text between the separators, empty ones included
// ("a::b" -> "a", "", "b"; "" -> one empty piece).
std::vector<std::string_view> Split(std::string_view text, char sep);

// The text with the escapes Quote uses for control characters, invalid
// UTF-8 and unprintable runes, but no quotes added and '"' and '\\' left as
// they are: for log fields that come from outside, so they can never end a
// line, forge another or reach a terminal raw.
std::string EscapeField(std::string_view s);

// How much of one outside value (a payload member, a row the panel wrote) a
// log line or an error text shows, so one hostile message cannot write
// megabytes of log.
inline constexpr size_t kExcerptBytes = 1024;
// `s`, or its first `max` bytes (cut at a character boundary) followed by
// "… (N bytes)". Not escaped: for error texts.
std::string ShortText(std::string_view s, size_t max = kExcerptBytes);
// ShortText escaped with EscapeField: for log fields.
std::string LogField(std::string_view s);

// Compact duration text with a unit suffix: "0s", "12µs", "250ms", "1.5s",
// "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with whole seconds: "2026-12-15T11:20:03Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// RFC 3339 with fractional seconds when present ("...T11:20:03.25Z").
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Parses RFC 3339 text (fractional seconds and numeric offsets accepted).
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Exactly `n` (at most 9) ASCII digits at s[pos] as a number: nullopt when the text is
// shorter or any of them is not a digit. The time parsers read their fields
// with it.
std::optional<int> ReadDigits(std::string_view s, size_t pos, size_t n);

// Strict decimal integer with an optional sign, as the configuration keys
// take them. The error names the input like a number parser does.
Result<long long> ParseInt(std::string_view s);

std::string_view TrimSpace(std::string_view s);

// A double the way the panel's tooling prints one: the shortest text that
// reads back to the same value, in exponent form below 1e-4 and from 1e6 on
// ("12", "1.5", "1e+06", "1.234567e+06", "1e-05").
std::string FormatNumber(double v);

}  // namespace tarnhold
