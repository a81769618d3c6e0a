// The daemon's configuration record, built once at start by LoadConfig and
// then copied by value into the daemon runner; nothing changes it afterwards.
//
// Thread safety: a plain value; copies may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/paths.h"

namespace tarnhold::config {

struct DaemonConfig {
  std::string DatabaseURL;
  std::string RedisHost;
  std::string RedisPort;
  std::string RedisPassword;
  int RedisDB = 0;
  std::string NodeID;
  std::string AgentToken;
  std::string TrafficAPIURL;
  std::string SystemAPIURL;
  std::string NginxRuntimeAPIURL;
  std::string NginxLogPath;
  std::string NginxStatePath;
  int TrafficInterval = 0;
  int SystemInterval = 0;
  int NginxRuntimeInterval = 30;
  int SslRenewalInterval = 86400;
  // ACME_EMAIL: the ACME account contact used when an issue request names
  // none. Public CAs refuse the placeholder's reserved domain, so operators
  // set a real address.
  std::string AcmeEmail = "admin@example.com";
  // SHUTDOWN_DRAIN_TIMEOUT: seconds that running handler tasks get to finish
  // once the daemon stops.
  int ShutdownDrainTimeout = 30;
  // MAX_EVENT_SIZE: bytes; larger queue messages are dropped undecoded.
  int MaxEventSize = 8 << 20;
  // SITE_ROOTS: the directories (besides the owners' homes) below which a
  // site's document root and log directory may lie.
  std::vector<std::string> SiteRoots = {"/srv/www", "/var/www"};
  // MYSQL_CONFIG_PATH (trimmed; the default when blank): the credentials
  // file of the administrative MySQL account.
  std::string MySQLConfigPath = std::string(paths::kMysqlConfigDefault);
  // SITE_TRASH_RETENTION_DAYS: days removed sites' trees and vhosts stay in
  // the trash, at least 7. SITE_TRASH_CLEANUP_INTERVAL: seconds between
  // trash purges, at least 60. A value that is not a number is logged and
  // the default applies: a typo here must not keep the daemon from starting.
  int64_t SiteTrashRetentionDays = 30;
  int64_t SiteTrashCleanupInterval = 86400;
  // METRICS_LISTEN: "host:port" of the Prometheus endpoint (a numeric
  // address, "[v6]:port" or "localhost:port"); empty, the default, leaves
  // metrics off. MetricsHost/MetricsPort hold it parsed. A non-loopback
  // address is refused unless METRICS_ALLOW_REMOTE=true.
  std::string MetricsListen;
  std::string MetricsHost;
  int MetricsPort = 0;
  bool MetricsAllowRemote = false;
};

}  // namespace tarnhold::config
