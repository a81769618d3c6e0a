// Every host path the agent reads or writes, named once and grouped by the
// subsystem that owns it. Tests that touch them run inside a private mount
// namespace, so there are no test switches.
//
// Thread safety: compile-time constants.
#pragma once

#include <string_view>

namespace tarnhold::paths {

// Configuration: the agent's own file and the default of the MariaDB secrets file.
inline constexpr std::string_view kConfigFile = "/etc/tarnhold/config.conf";
inline constexpr std::string_view kConfigDir = "/etc/tarnhold";
inline constexpr std::string_view kMysqlSecretsDir = "/etc/tarnhold/db/secrets";
// The agent's own state: trash, backups and the upload spool live below it.
inline constexpr std::string_view kStateDir = "/var/lib/tarnhold";
inline constexpr std::string_view kStateTmpDir = "/var/lib/tarnhold/tmp";
inline constexpr std::string_view kMysqlConfigDefault = "/etc/tarnhold/db/secrets/mysql.json";

// Vhost templates.
inline constexpr std::string_view kTemplateDir = "/opt/tarnhold/templates";

// The staging layout that a site's vhost paths describe.
inline constexpr std::string_view kNginxStagingDir = "/etc/tarnhold/vhosts.d/nginx";
inline constexpr std::string_view kNginxSitesEnabledDir = "/etc/nginx/sites-enabled";
inline constexpr std::string_view kApacheStagingDir = "/etc/tarnhold/vhosts.d/apache";
inline constexpr std::string_view kApacheSitesEnabledDir = "/etc/apache2/sites-enabled";

// nginx: the agent's own build and configuration tree, the distribution
// fallbacks, pid files and the copies directory.
inline constexpr std::string_view kNginxOwnBinary = "/usr/local/tarnhold-nginx/sbin/nginx";
inline constexpr std::string_view kNginxSbinBinary = "/usr/sbin/nginx";
inline constexpr std::string_view kNginxBinBinary = "/usr/bin/nginx";
inline constexpr std::string_view kNginxInstallDir = "/usr/local/tarnhold-nginx";
inline constexpr std::string_view kNginxConfigDir = "/etc/tarnhold-nginx";
inline constexpr std::string_view kNginxRuntimeDir = "/var/lib/tarnhold-nginx";
inline constexpr std::string_view kNginxModulesDir = "/usr/local/tarnhold-nginx/modules";
inline constexpr std::string_view kNginxLogsDir = "/var/log/tarnhold-nginx";
inline constexpr std::string_view kNginxTempDir = "/var/lib/tarnhold-nginx/temp";
inline constexpr std::string_view kNginxCacheDir = "/var/lib/tarnhold-nginx/cache";
inline constexpr std::string_view kNginxManagedIncludeDir = "/etc/tarnhold-nginx/conf.d";
inline constexpr std::string_view kNginxManagedSitesDir = "/etc/tarnhold-nginx/sites-enabled";
inline constexpr std::string_view kNginxUpstreamsDir = "/etc/tarnhold-nginx/upstreams";
inline constexpr std::string_view kNginxManagedSslDir = "/etc/tarnhold/ssl";
inline constexpr std::string_view kNginxBackupDir = "/var/backups/tarnhold-nginx";
// The pid file the agent's unit writes, and the files tried after it.
inline constexpr std::string_view kNginxPidFile = "/var/run/tarnhold-nginx.pid";
inline constexpr std::string_view kNginxUninstalledPidFile = "/var/lib/tarnhold-nginx/nginx.pid";
inline constexpr std::string_view kNginxDefaultPidFile = "/var/lib/tarnhold-nginx/run/nginx.pid";
inline constexpr std::string_view kNginxFallbackPidFiles[] = {
    "/var/lib/tarnhold-nginx/nginx.pid",
    "/var/lib/tarnhold-nginx/run/nginx.pid",
    "/var/run/nginx.pid",
    "/usr/local/tarnhold-nginx/nginx.pid",
    "/usr/local/tarnhold-nginx/run/nginx.pid",
};
inline constexpr std::string_view kProcDir = "/proc";

// Sites: the main nginx file and what the base configuration names when
// the agent writes one, and the trash that site removal moves files into.
// (Managed sites, includes and certificates: the nginx block above.)
inline constexpr const char* kTarnholdNginxConfigFile = "/etc/tarnhold-nginx/nginx.conf";
inline constexpr const char* kTarnholdNginxMimeTypes = "/etc/tarnhold-nginx/mime.types";
inline constexpr const char* kTarnholdNginxAccessLog = "/usr/local/tarnhold-nginx/logs/access.log";
inline constexpr const char* kTarnholdNginxErrorLog = "/usr/local/tarnhold-nginx/logs/error.log";
inline constexpr const char* kTrashRoot = "/var/lib/tarnhold/trash";
inline constexpr const char* kTrashSitesScope = "sites";
inline constexpr const char* kTrashVhostsScope = "vhosts";
// Each site's nginx logs: <dir>/<domain>/access.log and error.log, in a
// directory root owns (0751 root:<account group>), so nginx's root master
// never opens a path an account controls; the site's log_dir links to them.
inline constexpr std::string_view kNginxSiteLogsDir = "/var/log/tarnhold-nginx/sites";

// Hosting accounts live in /home/<username>; the UID range of ordinary
// accounts comes from login.defs.
inline constexpr std::string_view kHomeRoot = "/home";
inline constexpr std::string_view kLoginDefs = "/etc/login.defs";

// The certificate directories live under the runtime's managed SSL path
// (kNginxManagedSslDir when the runtime names none); lego keeps one data
// directory per primary domain here, and the host's ACME accounts, one per
// contact address and CA, in kLegoAccountStore (0700) so that every data
// directory reuses them.
inline constexpr std::string_view kLegoDataDir = "/etc/tarnhold/lego";
inline constexpr std::string_view kLegoAccountStore = "/etc/tarnhold/lego/_accounts";
inline constexpr std::string_view kLegoAccountStoreName = "_accounts";
// The HTTP-01 webroot of a site without a document root.
inline constexpr std::string_view kAcmeFallbackWebrootDir = "/var/www/_acme";
// Private (0700) webroots handed to lego, one per run: each holds a
// .well-known directory whose acme-challenge is a link to the agent's open
// descriptor of the site's challenge directory, so lego's writes reach that
// directory whatever links the account swaps in meanwhile.
inline constexpr std::string_view kAcmePinnedWebrootDir = "/var/lib/tarnhold/acme-webroots";

// The upload spool: another component fills it; an upload is the regular
// file named after its id directly inside.
inline constexpr const char* kUploadSpoolDir = "/var/lib/tarnhold/tmp/uploads";
// Site backups: published archives per site and the working directories of
// running backups (cleared when the daemon starts).
inline constexpr std::string_view kBackupRoot = "/var/lib/tarnhold/backups";
inline constexpr std::string_view kBackupTempDir = "/var/lib/tarnhold/backups/temp";
inline constexpr std::string_view kBackupSitesDir = "/var/lib/tarnhold/backups/sites";

// The kernel interfaces the host collectors read, each opened anew per read.
inline constexpr const char* kProcStat = "/proc/stat";
inline constexpr const char* kProcCpuInfo = "/proc/cpuinfo";
inline constexpr const char* kProcMounts = "/proc/mounts";
inline constexpr const char* kProcLoadAvg = "/proc/loadavg";
inline constexpr const char* kProcMemInfo = "/proc/meminfo";
inline constexpr const char* kProcUptime = "/proc/uptime";
// Thermal zones tried in order for the CPU temperature.
inline constexpr const char* kThermalZoneTemps[] = {
    "/sys/class/thermal/thermal_zone0/temp",
    "/sys/class/thermal/thermal_zone1/temp",
};

}  // namespace tarnhold::paths
