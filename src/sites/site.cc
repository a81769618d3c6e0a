/*
 * Derives answers from a site's fields without changing them. ComputeConfigHash is the base of
 * HasDrift, which compares a freshly rendered vhost with the stored hash; the rest reads the
 * stack, domain and directories.
 */
#include "sites/site.h"

#include <openssl/evp.h>

#include <fmt/core.h>

#include "base/path.h"
#include "base/paths.h"

namespace tarnhold::sites {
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
    // High half first: byte 0x4f gives "4", then "f". Stored hashes are compared as text, so order
    // and letter case must stay.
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

// Static and python sites answer false both here and in NeedsPHP.
bool Site::NeedsNodePort() const { return Stack == kSiteStackNode || Stack == kSiteStackProxy; }

std::map<std::string, std::string> Site::GetVhostPaths() const {
  // Domain goes into the path unchanged, so it must have passed its check beforehand.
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

}  // namespace tarnhold::sites
