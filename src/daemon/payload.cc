/*
 * Reads typed members out of parsed JSON payloads, testing a value's kind before extracting it so
 * that a wrong kind yields a fallback instead of an exception. Member lookups go through the two
 * Find overloads, whose pointer borrows from the payload and is valid only while that payload
 * lives unchanged. UUID builds on String and ParseUUID, and these two UUID functions are the ones
 * that report errors with a message.
 */
#include "daemon/payload.h"

#include <cmath>

#include "base/format.h"

namespace tarnhold::daemon::payload {

using nlohmann::json;

namespace {

// Returns -1 for a character that is no hex digit; test for it before using the result as an
// index.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const json* Find(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

const json* Find(const json::object_t& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &it->second;
}

std::string String(const json& payload, std::string_view key) {
  const json* v = Find(payload, key);
  if (v == nullptr || !v->is_string()) return "";
  return v->get<std::string>();
}

namespace {
std::optional<std::string> StringOf(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
}  // namespace

std::optional<std::string> OptionalString(const json& payload, std::string_view key) {
  return StringOf(Find(payload, key));
}

std::optional<std::string> OptionalString(const json::object_t& payload, std::string_view key) {
  return StringOf(Find(payload, key));
}

std::string Text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Integers and floats both pass through double, so 1000000 and 1e6 give the same text.
  if (value.is_number()) return FormatNumber(value.get<double>());
  return value.dump();
}

std::string Text(const json& payload, std::string_view key) {
  const json* v = Find(payload, key);
  return v == nullptr ? "" : Text(*v);
}

bool Bool(const json& payload, std::string_view key) {
  const json* v = Find(payload, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> Int(const json& payload, std::string_view key) {
  const json* v = Find(payload, key);
  if (v == nullptr) return 0;
  // Must precede the next branch: is_number_integer is also true for unsigned values, so
  // 9223372036854775808 would be read there as a signed number instead of giving nullopt.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Turns 2.9 into 2 and -2.9 into -2; NaN and infinities pass through unchanged and are refused
    // below.
    double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; everything at or past it is not.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    // Reached only after the range test, because converting an out-of-range double to an integer
    // is undefined behaviour.
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The length picks the form, each form is reduced to hex digits alone, and one loop then checks
// them and writes the canonical text.
Result<std::string> ParseUUID(std::string_view s) {
  auto bad_format = [] { return Fail(Error("invalid UUID format", Code::kInvalidArgument)); };
  std::string hex;
  if (s.size() == 32) {
    hex = s;
  } else {
    switch (s.size()) {
      case 36:
        break;
      case 36 + 2:
        s = s.substr(1, 36);
        break;
      case 36 + 9: {
        std::string prefix(s.substr(0, 9));
        // The unsigned char cast is needed because std::tolower is undefined for negative char
        // values. Only the copy is lowered, so the error quotes the prefix as it was given.
        for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix != "urn:uuid:")
          return Fail(
              Error("invalid urn prefix: " + Quote(s.substr(0, 9)), Code::kInvalidArgument));
        s = s.substr(9);
        break;
      }
      default:
        return Fail(
            Error(fmt::format("invalid UUID length: {}", s.size()), Code::kInvalidArgument));
    }
    // Every case that gets here leaves s at 36 characters, so these indices are in range, and
    // removing the four dashes leaves 32.
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return bad_format();
    for (size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    int v = HexValue(hex[i]);
    if (v < 0) return bad_format();
    // i counts digits, not output characters: dashes before digits 8, 12, 16 and 20 make the
    // groups 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

Result<std::string> UUID(const json& payload, std::string_view key,
                         std::string_view missing_message) {
  std::string text = String(payload, key);
  if (text.empty()) return Fail(Error(std::string(missing_message), Code::kInvalidArgument));
  auto id = ParseUUID(text);
  if (!id) return Fail(Wrap(id.error(), fmt::format("invalid {}", key)));
  return id;
}

}  // namespace tarnhold::daemon::payload
