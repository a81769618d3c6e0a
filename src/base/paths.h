// Every host path the agent reads or writes, named once and grouped by the
// subsystem that owns it. Tests that touch them run inside a private mount
// namespace, so there are no test switches.
//
// Thread safety: compile-time constants.
#pragma once

#include <string_view>

namespace tarnhold::paths {

// --- Configuration -----------------------------------------------------------
inline constexpr std::string_view kConfigFile = "/etc/tarnhold/config.conf";
inline constexpr std::string_view kMysqlConfigDefault = "/etc/tarnhold/db/secrets/mysql.json";

// --- Templates ---------------------------------------------------------------
inline constexpr std::string_view kTemplateDir = "/opt/tarnhold/templates";

// --- nginx -------------------------------------------------------------------
// The staging layout that a site's vhost paths describe.
inline constexpr std::string_view kNginxStagingDir = "/etc/tarnhold/vhosts.d/nginx";
inline constexpr std::string_view kNginxSitesEnabledDir = "/etc/nginx/sites-enabled";
inline constexpr std::string_view kApacheStagingDir = "/etc/tarnhold/vhosts.d/apache";
inline constexpr std::string_view kApacheSitesEnabledDir = "/etc/apache2/sites-enabled";

// --- Sites and trash ---------------------------------------------------------

// --- Certificates ------------------------------------------------------------

// --- Accounts and home directories -------------------------------------------

// --- Files: upload spool and backups -----------------------------------------

// --- Monitoring --------------------------------------------------------------

}  // namespace tarnhold::paths
