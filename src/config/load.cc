/*
 * Fills a DaemonConfig from the process environment, after merging the configuration file into it.
 * From the merge on, the helpers read only the environment and cannot tell a file value from one
 * set outside. Small typed readers build on GetEnv, which treats unset and empty alike, and their
 * errors travel up through TRY, so the first bad setting ends the load. The trash settings differ:
 * envInt logs and falls back, and the result is clamped. LoadNodeID parses the file without
 * changing the environment.
 */
#include "config/load.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "config/dotenv.h"

namespace tarnhold::config {

namespace {

// LoadConfigFrom assigns these over the member initializers of DaemonConfig, which hold the same
// numbers; change both together.
constexpr int kDefaultNginxRuntimeInterval = 30;
constexpr int kDefaultSslRenewalInterval = 86400;
constexpr int kDefaultShutdownDrainTimeout = 30;
constexpr int kDefaultMaxEventSize = 8 << 20;
constexpr int64_t kDefaultTrashRetentionDays = 30;
constexpr int64_t kMinTrashRetentionDays = 7;
constexpr int64_t kDefaultTrashCleanupInterval = 86400;
constexpr int64_t kMinTrashCleanupInterval = 60;
// Far above any sensible setting, and low enough that the durations never
// overflow (an overflowed retention would purge the whole trash).
constexpr int64_t kMaxTrashSeconds = int64_t{100000} * 86400;

std::string GetEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// A decimal integer that fits an int, with the number parser's messages.
Result<int> ParseInt32(std::string_view text) {
  long long v = TRY(ParseInt(text));
  if (v < INT_MIN || v > INT_MAX) {
    return Fail(Errorf(Code::kInvalidArgument, "parsing {}: value out of range", Quote(text)));
  }
  return static_cast<int>(v);
}

Result<int> ParseIntKey(std::string_view key, std::string_view text) {
  int v = TRY_CTX(ParseInt32(text), "invalid {}", key);
  return v;
}

// Worker periods: a timer cannot tick with zero or a negative period.
Result<int> ParsePositiveKey(std::string_view key, std::string_view text, std::string_view unit) {
  // The range of an int is checked first, then the sign: "0" parses but is refused with "must be a
  // positive number of seconds, got 0".
  int v = TRY(ParseIntKey(key, text));
  if (v <= 0) {
    return Fail(
        Wrapf(Errorf(Code::kInvalidArgument, "must be a positive number of {}, got {}", unit, v),
              "invalid {}", key));
  }
  return v;
}

Result<int> ParseIntervalKey(std::string_view key, std::string_view text) {
  return ParsePositiveKey(key, text, "seconds");
}

Result<int> OptionalPositive(std::string_view key, int fallback, std::string_view unit) {
  std::string text = GetEnv(key);
  // Only an unset or empty variable takes the fallback; malformed text fails the load, unlike in
  // envInt.
  if (text.empty()) return fallback;
  return ParsePositiveKey(key, text, unit);
}

Result<int> RequiredInterval(std::string_view key) {
  std::string text = TRY(mustEnv(key));
  return ParseIntervalKey(key, text);
}

Result<int> OptionalInterval(std::string_view key, int fallback) {
  std::string text = GetEnv(key);
  if (text.empty()) return fallback;
  return ParseIntervalKey(key, text);
}

// The trash settings' lenient reading: unset or empty gives `def`, anything
// that is not a plain decimal integer logs
// "[TrashCleanup] invalid NAME="value", using def" and gives `def`.
int64_t envInt(std::string_view key, int64_t def) {
  std::string text = GetEnv(key);
  if (text.empty()) return def;
  auto v = ParseInt(text);
  if (!v) {
    log::Logf("[TrashCleanup] invalid {}={}, using {}", key, Quote(text), def);
    return def;
  }
  // No range check here: the callers clamp, so a retention of "3" becomes 7 while text that does
  // not parse becomes 30.
  return *v;
}

// SYSTEM_API_URL with its first "/metrics/system" turned into
// "/metrics/nginx-runtime"; unchanged when it has none.
std::string DeriveNginxRuntimeURL(std::string system_url) {
  constexpr std::string_view kSystem = "/metrics/system";
  constexpr std::string_view kRuntime = "/metrics/nginx-runtime";
  // Only the first match changes and what surrounds it stays: "/api/metrics/system?x=1" becomes
  // "/api/metrics/nginx-runtime?x=1".
  if (size_t at = system_url.find(kSystem); at != std::string::npos) {
    system_url.replace(at, kSystem.size(), kRuntime);
  }
  return system_url;
}

// METRICS_LISTEN and METRICS_ALLOW_REMOTE. The endpoint shows the host's
// activity to whoever can reach it, so only this host may unless the
// operator says otherwise.
Status LoadMetrics(DaemonConfig& cfg) {
  // Read before METRICS_LISTEN, so a value such as "yes" fails the load even with metrics off.
  // Case does not matter: "TRUE" is accepted.
  std::string allow = std::string(TrimSpace(GetEnv("METRICS_ALLOW_REMOTE")));
  if (strcasecmp(allow.c_str(), "true") == 0) {
    cfg.MetricsAllowRemote = true;
  } else if (!allow.empty() && strcasecmp(allow.c_str(), "false") != 0) {
    return Fail(Error("invalid METRICS_ALLOW_REMOTE: want true or false", Code::kInvalidArgument));
  }
  cfg.MetricsListen = std::string(TrimSpace(GetEnv("METRICS_LISTEN")));
  if (cfg.MetricsListen.empty()) return Ok();
  auto addr = TRY_CTX(ParseListenAddress(cfg.MetricsListen), "invalid METRICS_LISTEN");
  if (!addr.loopback && !cfg.MetricsAllowRemote) {
    return Fail(Errorf(Code::kInvalidArgument,
                       "invalid METRICS_LISTEN: {} is not a loopback address (set "
                       "METRICS_ALLOW_REMOTE=true to serve metrics to other hosts)",
                       Quote(cfg.MetricsListen)));
  }
  cfg.MetricsHost = addr.host;
  cfg.MetricsPort = addr.port;
  return Ok();
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&] {
    return Fail(Errorf(Code::kInvalidArgument,
                       "{} is not host:port (a numeric address or localhost, port 1-65535)",
                       Quote(text)));
  };
  // The last colon separates the port because an IPv6 address has colons of its own: "[::1]:9100"
  // splits into "[::1]" and "9100". Without brackets, "::1" splits into ":" and "1", and the host
  // then fails as IPv4.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  ListenAddress out;
  auto port = ParseInt(port_text);
  // The order matters: *port and front() are read only after a successful parse. The sign test
  // refuses "+80", which the range check alone would let pass if parsed as 80.
  if (!port || *port < 1 || *port > 65535 || port_text.front() == '+' || port_text.front() == '-') {
    return bad();
  }
  out.port = static_cast<int>(*port);
  if (host == "localhost") {
    out.host = "127.0.0.1";
    out.loopback = true;
    return out;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    out.host = std::string(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) return bad();
    bool mapped_v4 = IN6_IS_ADDR_V4MAPPED(&a6);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&a6) || (mapped_v4 && a6.s6_addr[12] == 127);
    return out;
  }
  out.host = std::string(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, out.host.c_str(), &a4) != 1) return bad();
  out.loopback = (ntohl(a4.s_addr) >> 24) == 127;
  return out;
}

Result<std::string> mustEnv(std::string_view key) {
  std::string v = GetEnv(key);
  if (v.empty()) return Fail(Errorf(Code::kInvalidArgument, "missing required env: {}", key));
  return v;
}

Result<std::string> LoadNodeID(const std::string& path) {
  if (std::string env = GetEnv("NODE_ID"); !env.empty()) return env;
  std::string text = TRY(ReadFile(path));
  auto entries = TRY_CTX(ParseDotenv(text), "parse {}", path);
  for (const auto& e : entries) {
    // Keys are unique in the result and hold their last value, so an empty last NODE_ID ends in
    // the error below even if an earlier line set one.
    if (e.key == "NODE_ID" && !e.value.empty()) return e.value;
  }
  return Fail(Error("NODE_ID is required in " + path));
}

Result<DaemonConfig> LoadConfig() { return LoadConfigFrom(std::string(paths::kConfigFile)); }

Result<DaemonConfig> LoadConfigFrom(const std::string& path) {
  // Must come first: the reads below see the file's values only through the environment. A later
  // failure does not undo the merge.
  TRY_CTX(LoadDotenvIntoEnv(path), "failed to load config");

  DaemonConfig cfg;
  std::string redis_db = TRY(mustEnv("REDIS_DB"));
  cfg.RedisDB = TRY(ParseIntKey("REDIS_DB", redis_db));
  cfg.TrafficInterval = TRY(RequiredInterval("TRAFFIC_INTERVAL"));
  cfg.SystemInterval = TRY(RequiredInterval("SYSTEM_INTERVAL"));
  cfg.NginxRuntimeInterval =
      TRY(OptionalInterval("NGINX_RUNTIME_INTERVAL", kDefaultNginxRuntimeInterval));
  cfg.SslRenewalInterval =
      TRY(OptionalInterval("SSL_RENEWAL_INTERVAL", kDefaultSslRenewalInterval));
  if (std::string email = GetEnv("ACME_EMAIL"); !email.empty()) cfg.AcmeEmail = email;
  cfg.ShutdownDrainTimeout =
      TRY(OptionalInterval("SHUTDOWN_DRAIN_TIMEOUT", kDefaultShutdownDrainTimeout));
  cfg.MaxEventSize = TRY(OptionalPositive("MAX_EVENT_SIZE", kDefaultMaxEventSize, "bytes"));
  std::string site_roots = GetEnv("SITE_ROOTS");
  cfg.SiteRoots = TRY(fs::ParseSiteRoots(site_roots.empty() ? fs::kDefaultSiteRoots : site_roots));
  if (std::string mysql = std::string(TrimSpace(GetEnv("MYSQL_CONFIG_PATH"))); !mysql.empty()) {
    cfg.MySQLConfigPath = mysql;
  }
  // The clamp bounds whatever envInt returns: 0 or -5 days become 7, and 1000000 becomes 100000
  // (8640000000 seconds / 86400).
  cfg.SiteTrashRetentionDays =
      std::clamp(envInt("SITE_TRASH_RETENTION_DAYS", kDefaultTrashRetentionDays),
                 kMinTrashRetentionDays, kMaxTrashSeconds / 86400);
  cfg.SiteTrashCleanupInterval =
      std::clamp(envInt("SITE_TRASH_CLEANUP_INTERVAL", kDefaultTrashCleanupInterval),
                 kMinTrashCleanupInterval, kMaxTrashSeconds);

  TRY(LoadMetrics(cfg));

  cfg.SystemAPIURL = TRY(mustEnv("SYSTEM_API_URL"));
  // An explicit URL skips the derivation, which needs SystemAPIURL to be set already.
  cfg.NginxRuntimeAPIURL = GetEnv("NGINX_RUNTIME_API_URL");
  if (cfg.NginxRuntimeAPIURL.empty())
    cfg.NginxRuntimeAPIURL = DeriveNginxRuntimeURL(cfg.SystemAPIURL);

  cfg.DatabaseURL = TRY(mustEnv("DATABASE_URL"));
  cfg.RedisHost = TRY(mustEnv("REDIS_HOST"));
  cfg.RedisPort = TRY(mustEnv("REDIS_PORT"));
  // Not through mustEnv: a missing password is allowed and stays empty.
  cfg.RedisPassword = GetEnv("REDIS_PASSWORD");
  cfg.NodeID = TRY(mustEnv("NODE_ID"));
  cfg.AgentToken = TRY(mustEnv("AGENT_TOKEN"));
  cfg.TrafficAPIURL = TRY(mustEnv("TRAFFIC_API_URL"));
  cfg.NginxLogPath = TRY(mustEnv("NGINX_LOG_PATH"));
  cfg.NginxStatePath = TRY(mustEnv("NGINX_STATE_PATH"));
  return cfg;
}

}  // namespace tarnhold::config
