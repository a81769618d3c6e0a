// Statement parameters: every value is bound as text and nullopt binds NULL.
// The builders give the text form the server reads for each type.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhold::db {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

Param Null();
Param Text(std::string_view v);
Param Int(int64_t v);
Param Bool(bool v);
// UTC RFC 3339 with fractional seconds. A TIMESTAMP column stores the UTC
// wall time; a TIMESTAMPTZ column stores the instant.
Param Time(std::chrono::system_clock::time_point t);
// A PostgreSQL array literal of text elements, every element quoted.
Param TextArray(const std::vector<std::string>& v);

// An absent value binds NULL; a present one goes through `to_param`.
template <class T, class F>
Param Optional(const std::optional<T>& v, F&& to_param) {
  return v ? to_param(*v) : Null();
}

// The nullable forms of the builders above.
Param OptionalText(const std::optional<std::string>& v);
Param OptionalTime(const std::optional<std::chrono::system_clock::time_point>& v);
template <std::integral T>
Param OptionalInt(const std::optional<T>& v) {
  return v ? Int(static_cast<int64_t>(*v)) : Null();
}

}  // namespace tarnhold::db
