// JSON helpers shared by the monitoring documents (kept out of the public
// headers: nlohmann/json is heavy).
//
// Thread safety: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnhold::monitoring {

using Json = nlohmann::ordered_json;

// A number as the panel expects it: whole values without a fraction
// ("150", not "150.0"), others in their shortest exact form.
inline Json Number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return static_cast<int64_t>(v);
  }
  if (!std::isfinite(v)) return 0;
  return v;
}

// Compact text: no indentation, no trailing newline; bad UTF-8 replaced.
inline std::string Compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnhold::monitoring
