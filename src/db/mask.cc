#include "db/mask.h"

#include <optional>
#include <utility>

namespace tarnhold::db {

namespace {

// Where the password sits: between the first ":" of the user-info part and
// the last at sign after "://" (a password may itself contain "@").
std::optional<std::pair<size_t, size_t>> PasswordRange(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  size_t start = scheme_end + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{start + colon + 1, at};
}

}  // namespace

std::string MaskURL(std::string_view url) {
  auto range = PasswordRange(url);
  if (!range) return std::string(url);
  std::string out(url.substr(0, range->first));
  out += "****";
  out += url.substr(range->second);
  return out;
}

std::string_view URLPassword(std::string_view url) {
  auto range = PasswordRange(url);
  if (!range) return {};
  return url.substr(range->first, range->second - range->first);
}

}  // namespace tarnhold::db
