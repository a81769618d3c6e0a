// The one reader of event payloads: a member read as text, string, bool,
// integer or UUID, each with a fixed rule for a missing member or one of
// another JSON kind, so every handler answers the same payload the same way.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarnhold::daemon::payload {

// The member `key` of an object; nullptr when absent or when `payload` is
// not an object.
const nlohmann::json* Find(const nlohmann::json& payload, std::string_view key);
const nlohmann::json* Find(const nlohmann::json::object_t& payload, std::string_view key);

// The text of a string member; "" when missing or of any other kind.
std::string String(const nlohmann::json& payload, std::string_view key);

// The text of a string member (possibly empty); nullopt when missing or of
// any other kind.
std::optional<std::string> OptionalString(const nlohmann::json& payload, std::string_view key);
std::optional<std::string> OptionalString(const nlohmann::json::object_t& payload,
                                          std::string_view key);

// The plain text form of a value: a string as is, a bool "true"/"false", a
// number in its shortest decimal form ("1e+06", "1.5"), null "", an array or
// object its JSON text. Untrimmed.
std::string Text(const nlohmann::json& value);
// Text of a member; "" when missing.
std::string Text(const nlohmann::json& payload, std::string_view key);

// True only for a JSON true; missing or any other kind is false.
bool Bool(const nlohmann::json& payload, std::string_view key);

// An integer member: integers unchanged, other numbers truncated toward
// zero, missing or any other kind 0. nullopt for a number that does not fit
// a signed 64-bit integer (or is not finite).
std::optional<int64_t> Int(const nlohmann::json& payload, std::string_view key);

// Parses a UUID in any of its text forms (8-4-4-4-12, braced, "urn:uuid:"
// prefixed, 32 bare hex digits; either case) into the canonical lower-case
// 8-4-4-4-12 form. Errors: "invalid UUID length: N", "invalid urn prefix:
// \"...\"", "invalid UUID format".
Result<std::string> ParseUUID(std::string_view text);

// A required UUID member, canonical: `missing_message` when it is missing,
// not a string or empty; "invalid <key>: <parse error>" when it does not
// parse. Both are invalid-argument errors.
Result<std::string> UUID(const nlohmann::json& payload, std::string_view key,
                         std::string_view missing_message);

}  // namespace tarnhold::daemon::payload
