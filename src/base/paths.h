// Every host path the agent reads or writes, named once. Tests that touch
// them run inside a private mount namespace, so there are no test switches.
#pragma once

namespace tarnhold::paths {

inline constexpr const char* kConfigFile = "/etc/tarnhold/config.conf";
inline constexpr const char* kTemplateDir = "/opt/tarnhold/templates";
inline constexpr const char* kMysqlConfigDefault = "/etc/tarnhold/db/secrets/mysql.json";

// The staging layout that a site's vhost paths describe.
inline constexpr const char* kNginxStagingDir = "/etc/tarnhold/vhosts.d/nginx";
inline constexpr const char* kNginxSitesEnabledDir = "/etc/nginx/sites-enabled";
inline constexpr const char* kApacheStagingDir = "/etc/tarnhold/vhosts.d/apache";
inline constexpr const char* kApacheSitesEnabledDir = "/etc/apache2/sites-enabled";

}  // namespace tarnhold::paths
