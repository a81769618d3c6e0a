// The operator commands' configuration reader: takes the two database keys
// of the KEY=VALUE configuration file into `Config`, without quoting rules,
// expansion or any look at the process environment.
//
// Thread safety: FileLoader is immutable; Load may run on any thread. Config
// and DatabaseConfig are plain values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::config {

struct DatabaseConfig {
  std::string Type;  // DATABASE_TYPE; "postgresql" is the only supported kind
  std::string URL;   // DATABASE_URL; handed to the PostgreSQL client unchanged
};

struct Config {
  DatabaseConfig Database;

  // "DATABASE_TYPE is required", then "DATABASE_URL is required".
  Status Validate() const;
};

class FileLoader {
 public:
  // Lines must be shorter than this, not counting their newline.
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr size_t kMaxFileBytes = 1 << 20;

  explicit FileLoader(std::string path) : path_(std::move(path)) {}

  // Reads the file: blank and "#" lines skipped, each other line split at its
  // first "=", key and value trimmed, quotes kept, later lines overriding
  // earlier ones. Only a regular file of at most kMaxFileBytes without a NUL
  // byte is read. Errors: "open <path>: <cause>", "read <path>: <cause>".
  // The context is accepted for symmetry with other blocking calls; a local
  // file read does not consult it.
  Result<Config> Load(const Context& ctx) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

FileLoader NewFileLoader(std::string_view path);

}  // namespace tarnhold::config
