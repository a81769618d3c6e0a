// Helpers for the configuration tests: a scratch directory and a guard that
// saves, clears and restores environment variables.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnhold::config::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it gets a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnhold-config-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing, as a destructor must not
    // throw.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so a reader finds
    // the whole content once the path is returned. Binary mode keeps CRLF and NUL bytes as given.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Unsets `names` for the test and puts back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* v = ::getenv(name.c_str());
      // Copied, because the pointer from getenv may not survive later changes to the environment.
      // nullopt records that the name was unset, so the destructor unsets it again and does not
      // leave an empty value.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    Clear();
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Keeps the saved values, so it can be called again between loads.
  void Clear() const {
    for (const auto& entry : saved_) ::unsetenv(entry.first.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::optional<std::string> Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace tarnhold::config::testing
