#include "db/mask.h"

namespace tarnhold::db {

std::string MaskURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  // The last at sign: a password may itself contain "@".
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  auto colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon));
  out += ":****";
  out += url.substr(at);
  return out;
}

}  // namespace tarnhold::db
