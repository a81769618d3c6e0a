// The site record: one row of `sites`, as the panel creates it and the agent
// reads it whenever a task concerns a site. Besides the fields, the record
// answers the small questions handlers ask of it (the hash of a rendered
// vhost, whether the stored configuration drifted, which runtime the stack
// needs). The check a domain passes before it becomes a file or directory
// name is CheckPathElement in base/path.h.
//
// Thread safety: Site is a plain value; the functions here are pure.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/path.h"

namespace tarnhold::sites {

// Where a site's configuration stands. The panel and the agent write these
// values into `config_status`.
using ConfigStatus = std::string;
inline constexpr char kConfigStatusPending[] = "pending";
inline constexpr char kConfigStatusGenerating[] = "generating";
inline constexpr char kConfigStatusApplied[] = "applied";
inline constexpr char kConfigStatusFailed[] = "failed";
inline constexpr char kConfigStatusDeleting[] = "deleting";
inline constexpr char kConfigStatusDeleted[] = "deleted";
inline constexpr char kConfigStatusDeleteFailed[] = "delete_failed";

// The application stack of a site; the schema allows exactly these values.
using SiteStack = std::string;
inline constexpr char kSiteStackPHP[] = "php";
inline constexpr char kSiteStackNode[] = "node";
inline constexpr char kSiteStackStatic[] = "static";
inline constexpr char kSiteStackProxy[] = "proxy";
inline constexpr char kSiteStackPython[] = "python";

// One hosted site. Fields follow the columns of `sites` in table order; UUIDs
// are canonical lower-case text and timestamps are instants (the TIMESTAMP
// columns hold UTC wall time).
struct Site {
  std::string ID;
  std::string Domain;
  std::optional<std::string> OwnerID;
  SiteStack Stack;
  std::string PHPVersion;  // a NULL column reads as ""
  std::optional<int> NodePort;
  std::string Docroot;
  std::string LogDir;
  bool SSLEnabled = false;
  std::optional<std::string> SSLCertPath;
  std::optional<std::string> SSLKeyPath;
  std::vector<std::string> Aliases;
  bool IsActive = false;
  std::optional<std::string> ConfigHash;
  std::optional<std::chrono::system_clock::time_point> LastGeneratedAt;
  ::tarnhold::sites::ConfigStatus ConfigStatus;
  std::optional<std::string> ConfigError;
  std::optional<std::chrono::system_clock::time_point> LastAppliedAt;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
  std::optional<std::chrono::system_clock::time_point> DeletedAt;

  // SHA-256 of the bytes of `text` as 64 lowercase hexadecimal characters.
  // No field of the site enters the digest: callers pass the rendered vhost.
  static std::string ComputeConfigHash(std::string_view text);
  // False without a stored hash; otherwise whether `text` hashes to
  // something other than the stored hash.
  bool HasDrift(std::string_view text) const;
  // Case-sensitive: only "php" needs PHP.
  bool NeedsPHP() const;
  // "node" and "proxy" sites sit in front of a local port.
  bool NeedsNodePort() const;
  // The staging layout of the site's files: "nginx_staging",
  // "nginx_enabled", "apache_staging", "apache_enabled" (each
  // "<dir>/<domain>.conf"), "site_dir" (the lexical parent of Docroot),
  // "docroot" and "log_dir".
  std::map<std::string, std::string> GetVhostPaths() const;

  bool operator==(const Site&) const = default;
};

}  // namespace tarnhold::sites
