// Fuzzes the .env text parser. The process environment is never read or
// written: references resolve through a fixed lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/dotenv.h"

namespace {

bool IsKeyChar(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '.';
}

bool IsValidKey(const std::string& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (!IsKeyChar(key[i], i == 0)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnhold::config::EnvLookup outside = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/fuzz");
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  auto parsed = tarnhold::config::ParseDotenv(text, outside);
  if (!parsed) {
    // Every refusal names its line.
    if (parsed.error().Message().rfind("line ", 0) != 0) std::abort();
    return 0;
  }
  std::set<std::string> seen;
  for (const auto& entry : *parsed) {
    // Whatever is accepted must be settable as an environment variable.
    if (!IsValidKey(entry.key)) std::abort();
    if (!seen.insert(entry.key).second) std::abort();
    if (entry.value.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
