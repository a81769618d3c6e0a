/*
 * Turns C++ values into owned text parameters, with an absent optional becoming NULL rather than
 * an empty string.
 */
#include "db/params.h"

#include "base/format.h"

namespace tarnhold::db {

Param Null() { return std::nullopt; }
Param Text(std::string_view v) { return std::string(v); }
Param Int(int64_t v) { return std::to_string(v); }
Param Bool(bool v) { return v ? "true" : "false"; }
Param Time(std::chrono::system_clock::time_point t) { return FormatRFC3339Nano(t); }

Param TextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    // Quoting keeps commas, braces, empty strings and the word NULL as plain element text.
    out += '"';
    for (char c : v[i]) {
      // An unescaped quote would end the element early: a"b becomes a\"b.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

Param OptionalText(const std::optional<std::string>& v) { return Optional(v, Text); }

Param OptionalTime(const std::optional<std::chrono::system_clock::time_point>& v) {
  return Optional(v, Time);
}

}  // namespace tarnhold::db
