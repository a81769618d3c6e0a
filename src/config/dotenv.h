// The daemon's .env reader: turns the text of the configuration file into
// ordered KEY/VALUE pairs and loads them into the process environment
// without overriding variables that are already set.
//
// Dialect, one pair per line:
//   - blank lines and lines starting with "#" are skipped;
//   - an optional leading "export " is dropped;
//   - KEY=VALUE or KEY: VALUE, white space around key and value trimmed;
//     a key is a letter or "_" followed by letters, digits, "_" or ".";
//   - 'single-quoted' values are taken literally and end on their line;
//   - "double-quoted" values expand \n \r \t \\ \" \$ (any other backslash
//     pair is kept as written) and may run over several lines;
//   - an unquoted value ends at a "#" that follows white space;
//   - in unquoted and double-quoted values $NAME and ${NAME}, NAME made of
//     A-Z, 0-9 and "_", are replaced by the variable's effective value: the
//     outside environment's when it has the name (set variables win over the
//     file), else the value given earlier in the file, else nothing. A "$"
//     that starts no such reference stays as written.
//   - Carriage returns before line ends are ignored.
// A key given twice keeps its first position and its last value. Anything
// else is refused with "line N: ..."; the message names the key only once
// the line has shown a valid one, and never repeats a value. So is a value
// longer than kMaxValueBytes once expanded, values that add up to more than
// kMaxTotalBytes, and a NUL byte anywhere. The file must be a regular file
// of at most kMaxConfigFileBytes.
//
// Thread safety: ParseDotenv is pure apart from calling `outside`.
// LoadDotenvIntoEnv reads and writes the process environment, which is not
// thread-safe: call it before the process starts any other thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold::config {

struct DotenvEntry {
  std::string key;
  std::string value;

  bool operator==(const DotenvEntry&) const = default;
};

inline constexpr size_t kMaxConfigFileBytes = 1 << 20;
inline constexpr size_t kMaxValueBytes = 64 << 10;
inline constexpr size_t kMaxTotalBytes = 4 << 20;

// The value of a variable outside the file, nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses .env text. Without `outside`, references see only the file.
Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text,
                                             const EnvLookup& outside = nullptr);

// Reads and parses the file at `path` (references see the process
// environment first), then sets every pair whose variable is not yet set.
// Errors: "open <path>: <cause>", "read <path>: <cause>",
// "parse <path>: line N: <what>".
Status LoadDotenvIntoEnv(const std::string& path);

}  // namespace tarnhold::config
