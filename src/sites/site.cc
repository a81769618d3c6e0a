#include "sites/site.h"

#include <openssl/evp.h>

#include <fmt/core.h>

#include "base/format.h"
#include "base/paths.h"

namespace tarnhold::sites {
namespace {

// Lexical clean of a slash-separated path: repeated slashes, "." elements
// and ".." elements that can be resolved are removed; "" becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += out[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

// The directory part of a path: everything before the last slash, cleaned.
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1));
}

}  // namespace

std::string Site::ComputeConfigHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate; an empty hash
  // then never matches a stored one, so the caller regenerates.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

bool Site::HasDrift(std::string_view text) const {
  if (!ConfigHash) return false;
  return ComputeConfigHash(text) != *ConfigHash;
}

bool Site::NeedsPHP() const { return Stack == kSiteStackPHP; }

bool Site::NeedsNodePort() const { return Stack == kSiteStackNode || Stack == kSiteStackProxy; }

std::map<std::string, std::string> Site::GetVhostPaths() const {
  auto conf = [this](std::string_view dir) { return fmt::format("{}/{}.conf", dir, Domain); };
  return {
      {"nginx_staging", conf(paths::kNginxStagingDir)},
      {"nginx_enabled", conf(paths::kNginxSitesEnabledDir)},
      {"apache_staging", conf(paths::kApacheStagingDir)},
      {"apache_enabled", conf(paths::kApacheSitesEnabledDir)},
      {"site_dir", DirName(Docroot)},
      {"docroot", Docroot},
      {"log_dir", LogDir},
  };
}

Status CheckPathElement(std::string_view domain) {
  if (domain.empty() || domain == "." || domain == ".." ||
      domain.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid domain {}: not a single path element",
                       Quote(domain)));
  }
  return Ok();
}

}  // namespace tarnhold::sites
