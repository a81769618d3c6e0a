// Every host path the agent reads or writes, named once. Tests that touch
// them run inside a private mount namespace, so there are no test switches.
#pragma once

namespace tarnhold::paths {

inline constexpr const char* kConfigFile = "/etc/tarnhold/config.conf";
inline constexpr const char* kTemplateDir = "/opt/tarnhold/templates";
inline constexpr const char* kMysqlConfigDefault = "/etc/tarnhold/db/secrets/mysql.json";

}  // namespace tarnhold::paths
