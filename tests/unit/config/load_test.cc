/*
 * Tests how the daemon's configuration gets from a file to a typed record: the pairs go into the
 * process environment, and the loader then reads, checks and converts the keys in a fixed order.
 * The environment outlives a load and wins over the file, so LoadText clears the known keys before
 * each one. Tests that need a variable set beforehand clear, set it and call the loader
 * themselves. Variations are made by appending lines to FullConfig, where a later line overrides
 * an earlier one.
 */
#include "config/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "../daemon/log_capture.h"
#include "test_files.h"

namespace tarnhold::config {
namespace {

using testing::Getenv;
using testing::ScopedEnv;
using testing::TempDir;

const char* const kSecretToken = "tok-9f8e7d-secret";
const char* const kSecretRedis = "redis-pw-secret";
const char* const kSecretDBPassword = "db-pw-secret";

// Every key the loader reads, in the order it checks the required ones.
const std::vector<std::string> kRequiredInOrder = {
    "REDIS_DB",     "TRAFFIC_INTERVAL", "SYSTEM_INTERVAL", "SYSTEM_API_URL",
    "DATABASE_URL", "REDIS_HOST",       "REDIS_PORT",      "NODE_ID",
    "AGENT_TOKEN",  "TRAFFIC_API_URL",  "NGINX_LOG_PATH",  "NGINX_STATE_PATH",
};

// The names the fixture's ScopedEnv saves and clears. A key that a test file sets must be listed
// here: a successful load leaves its pairs in the environment, where a leftover would win over the
// next file's value. TH_LOAD_BASE is there for the reference in SetVariablesWinOverTheFile.
std::vector<std::string> AllKeys() {
  std::vector<std::string> keys = kRequiredInOrder;
  for (const char* k :
       {"REDIS_PASSWORD", "NGINX_RUNTIME_API_URL", "NGINX_RUNTIME_INTERVAL", "SSL_RENEWAL_INTERVAL",
        "SHUTDOWN_DRAIN_TIMEOUT", "MAX_EVENT_SIZE", "ACME_EMAIL", "TH_LOAD_BASE",
        "MYSQL_CONFIG_PATH", "SITE_TRASH_RETENTION_DAYS", "SITE_TRASH_CLEANUP_INTERVAL",
        "METRICS_LISTEN", "METRICS_ALLOW_REMOTE"}) {
    keys.emplace_back(k);
  }
  return keys;
}

std::vector<std::pair<std::string, std::string>> FullConfig() {
  return {
      {"REDIS_DB", "2"},
      {"TRAFFIC_INTERVAL", "60"},
      {"SYSTEM_INTERVAL", "15"},
      {"SYSTEM_API_URL", "https://panel.example/api/v1/metrics/system"},
      {"DATABASE_URL",
       std::string("postgres://agent:") + kSecretDBPassword + "@db/panel?sslmode=disable"},
      {"REDIS_HOST", "127.0.0.1"},
      {"REDIS_PORT", "6379"},
      {"REDIS_PASSWORD", kSecretRedis},
      {"NODE_ID", "node-1"},
      {"AGENT_TOKEN", kSecretToken},
      {"TRAFFIC_API_URL", "https://panel.example/api/v1/metrics/traffic"},
      {"NGINX_LOG_PATH", "/var/log/nginx/access.log"},
      {"NGINX_STATE_PATH", "/var/lib/tarnhold/traffic.state"},
  };
}

// Values are written as they are, without quoting, so a caller can pass quotes, a reference or a
// trailing comment as part of the value. Repeated keys stay as separate lines.
std::string Render(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [k, v] : pairs) text += k + "=" + v + "\n";
  return text;
}

class LoadConfigTest : public ::testing::Test {
 protected:
  Result<DaemonConfig> LoadText(const std::string& text) {
    // Without this, values from an earlier load in the same test would count as set and hide the
    // new text.
    env_.Clear();
    return LoadConfigFrom(dir_.Write("config.conf", text));
  }

  // The error of a load that must fail, checked for leaked secrets.
  std::string FailureOf(const std::string& text) {
    auto cfg = LoadText(text);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // a string. The early return below keeps error() from being called on a success.
    EXPECT_FALSE(cfg.has_value()) << text;
    if (cfg.has_value()) return "";
    std::string msg = cfg.error().Message();
    for (const char* secret : {kSecretToken, kSecretRedis, kSecretDBPassword}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    }
    return msg;
  }

  ScopedEnv env_{AllKeys()};
  TempDir dir_;
};

TEST_F(LoadConfigTest, BuildsTheRecordWithDefaults) {
  auto cfg = LoadText("# agent\n" + Render(FullConfig()));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->DatabaseURL,
            std::string("postgres://agent:") + kSecretDBPassword + "@db/panel?sslmode=disable");
  EXPECT_EQ(cfg->RedisHost, "127.0.0.1");
  EXPECT_EQ(cfg->RedisPort, "6379");
  EXPECT_EQ(cfg->RedisPassword, kSecretRedis);
  EXPECT_EQ(cfg->RedisDB, 2);
  EXPECT_EQ(cfg->NodeID, "node-1");
  EXPECT_EQ(cfg->AgentToken, kSecretToken);
  EXPECT_EQ(cfg->TrafficAPIURL, "https://panel.example/api/v1/metrics/traffic");
  EXPECT_EQ(cfg->SystemAPIURL, "https://panel.example/api/v1/metrics/system");
  // Not in the file: derived from SYSTEM_API_URL by putting nginx-runtime in place of system after
  // /metrics/.
  EXPECT_EQ(cfg->NginxRuntimeAPIURL, "https://panel.example/api/v1/metrics/nginx-runtime");
  EXPECT_EQ(cfg->NginxLogPath, "/var/log/nginx/access.log");
  EXPECT_EQ(cfg->NginxStatePath, "/var/lib/tarnhold/traffic.state");
  EXPECT_EQ(cfg->TrafficInterval, 60);
  EXPECT_EQ(cfg->SystemInterval, 15);
  // This and the next three values are defaults for keys the file does not have. The intervals and
  // the timeout are in seconds, so 86400 is one day.
  EXPECT_EQ(cfg->NginxRuntimeInterval, 30);
  EXPECT_EQ(cfg->SslRenewalInterval, 86400);
  EXPECT_EQ(cfg->ShutdownDrainTimeout, 30);
  EXPECT_EQ(cfg->AcmeEmail, "admin@example.com");
  // The file's pairs stay in the environment for the commands the daemon runs.
  EXPECT_EQ(Getenv("NODE_ID"), "node-1");
}

TEST_F(LoadConfigTest, OptionalKeys) {
  struct Case {
    // Empty values count as not given and bring the defaults back, and a plus sign is accepted, so
    // +45 loads as 45.
    std::string extra;
    int runtime_interval;
    int ssl_interval;
    std::string runtime_url;
    std::string system_url = "https://panel.example/api/v1/metrics/system";
    std::string acme_email = "admin@example.com";
  } cases[] = {
      {"ACME_EMAIL=ops@panel.example\n", 30, 86400,
       "https://panel.example/api/v1/metrics/nginx-runtime",
       "https://panel.example/api/v1/metrics/system", "ops@panel.example"},
      {"NGINX_RUNTIME_INTERVAL=\nSSL_RENEWAL_INTERVAL=\nNGINX_RUNTIME_API_URL=\n", 30, 86400,
       "https://panel.example/api/v1/metrics/nginx-runtime"},
      {"NGINX_RUNTIME_INTERVAL=+45\nSSL_RENEWAL_INTERVAL=3600\n", 45, 3600,
       "https://panel.example/api/v1/metrics/nginx-runtime"},
      {"NGINX_RUNTIME_API_URL=https://other/rt\n", 30, 86400, "https://other/rt"},
      {"SYSTEM_API_URL=https://p/metrics/system/metrics/system\n", 30, 86400,
       "https://p/metrics/nginx-runtime/metrics/system", "https://p/metrics/system/metrics/system"},
      {"SYSTEM_API_URL=https://p/host-metrics\n", 30, 86400, "https://p/host-metrics",
       "https://p/host-metrics"},
  };
  for (const auto& c : cases) {
    // A later line overrides the full config's SYSTEM_API_URL.
    auto cfg = LoadText(Render(FullConfig()) + c.extra);
    ASSERT_TRUE(cfg.has_value()) << c.extra << cfg.error().Message();
    EXPECT_EQ(cfg->NginxRuntimeInterval, c.runtime_interval) << c.extra;
    EXPECT_EQ(cfg->SslRenewalInterval, c.ssl_interval) << c.extra;
    EXPECT_EQ(cfg->AcmeEmail, c.acme_email) << c.extra;
    EXPECT_EQ(cfg->NginxRuntimeAPIURL, c.runtime_url) << c.extra;
    EXPECT_EQ(cfg->SystemAPIURL, c.system_url) << c.extra;
  }
}

// The file parser already trims unquoted values, so the rows quote theirs to bring blanks as far
// as the loader: ` /srv/mysql.json ` must be trimmed there, and three blanks count as no path.
TEST_F(LoadConfigTest, MySQLConfigPathIsTrimmedAndBlankMeansTheDefault) {
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {"", "/etc/tarnhold/db/secrets/mysql.json"},
      {"MYSQL_CONFIG_PATH=\"   \"\n", "/etc/tarnhold/db/secrets/mysql.json"},
      {"MYSQL_CONFIG_PATH=\" /srv/mysql.json \"\n", "/srv/mysql.json"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(Render(FullConfig()) + c.extra);
    ASSERT_TRUE(cfg.has_value()) << c.extra << cfg.error().Message();
    EXPECT_EQ(cfg->MySQLConfigPath, c.want) << c.extra;
  }
}

// Metrics stay off unless asked for, and reach other hosts only when the
// operator says so in a second key.
TEST_F(LoadConfigTest, MetricsListenIsLoopbackUnlessRemoteIsAllowed) {
  struct Case {
    std::string extra;
    std::string host;  // empty: metrics off
    int port = 0;
    std::string error = "";  // non-empty: the load fails with this text
  } cases[] = {
      {"", "", 0},
      {"METRICS_LISTEN=\n", "", 0},
      {"METRICS_LISTEN=127.0.0.1:9469\n", "127.0.0.1", 9469},
      {"METRICS_LISTEN=127.8.9.1:1\n", "127.8.9.1", 1},
      {"METRICS_LISTEN=localhost:9469\n", "127.0.0.1", 9469},
      {"METRICS_LISTEN=[::1]:65535\n", "::1", 65535},
      {"METRICS_LISTEN=[::ffff:127.0.0.1]:9469\n", "::ffff:127.0.0.1", 9469},
      {"METRICS_LISTEN=0.0.0.0:9469\n", "", 0,
       "invalid METRICS_LISTEN: \"0.0.0.0:9469\" is not a loopback address (set "
       "METRICS_ALLOW_REMOTE=true to serve metrics to other hosts)"},
      {"METRICS_LISTEN=[::]:9469\nMETRICS_ALLOW_REMOTE=false\n", "", 0,
       "invalid METRICS_LISTEN: \"[::]:9469\" is not a loopback address (set "
       "METRICS_ALLOW_REMOTE=true to serve metrics to other hosts)"},
      {"METRICS_LISTEN=10.0.0.5:9469\nMETRICS_ALLOW_REMOTE=true\n", "10.0.0.5", 9469},
      {"METRICS_LISTEN=[::]:9469\nMETRICS_ALLOW_REMOTE=TRUE\n", "::", 9469},
      {"METRICS_LISTEN=127.0.0.1:9469\nMETRICS_ALLOW_REMOTE=yes\n", "", 0,
       "invalid METRICS_ALLOW_REMOTE: want true or false"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(Render(FullConfig()) + c.extra);
    if (!c.error.empty()) {
      // The message is an argument here and is evaluated even when the load succeeds, so error()
      // is called only on a failure. A wrongly accepted line then compares as an empty string and
      // the check fails.
      EXPECT_EQ(cfg.has_value() ? "" : cfg.error().Message(), c.error) << c.extra;
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.extra << cfg.error().Message();
    EXPECT_EQ(cfg->MetricsHost, c.host) << c.extra;
    EXPECT_EQ(cfg->MetricsPort, c.port) << c.extra;
  }

  // Only numbers, and no name is looked up.
  for (const char* bad :
       {"9469", ":9469", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:+80",
        "host.example:9469", "::1:9469", "[::1]9469", "127.0.0.1:94x"}) {
    // Ports run from 1 to 65535, in digits alone, so 0, 65536 and +80 are refused. ::1:9469 needs
    // brackets, since without them the port cannot be told from the last group of the address.
    auto addr = ParseListenAddress(bad);
    EXPECT_FALSE(addr.has_value()) << bad;
  }
}

// The trash settings never stop the daemon: a bad value is logged and the
// default used, and both have a floor.
TEST_F(LoadConfigTest, TrashSettingsAreBoundedAndLenient) {
  // A value that parses but is too low is raised silently: 3 and -1 days become 7, and 10 seconds
  // become 60. One that does not parse gives the default and one log line; the quoted " 90" is not
  // trimmed, so it ends up there and gives 86400. The cap of 100000 days is 8640000000 seconds,
  // which an int64_t holds, while 9223372036854775807 days in seconds would not fit.
  struct Case {
    std::string extra;
    int64_t want_days;
    int64_t want_interval;
    std::vector<std::string> want_logs;
  } cases[] = {
      {"", 30, 86400, {}},
      {"SITE_TRASH_RETENTION_DAYS=abc\nSITE_TRASH_CLEANUP_INTERVAL=10\n",
       30,
       60,
       {"[TrashCleanup] invalid SITE_TRASH_RETENTION_DAYS=\"abc\", using 30"}},
      {"SITE_TRASH_RETENTION_DAYS=3\nSITE_TRASH_CLEANUP_INTERVAL=3600\n", 7, 3600, {}},
      {"SITE_TRASH_RETENTION_DAYS=-1\nSITE_TRASH_CLEANUP_INTERVAL=\" 90\"\n",
       7,
       86400,
       {"[TrashCleanup] invalid SITE_TRASH_CLEANUP_INTERVAL=\" 90\", using 86400"}},
      {"SITE_TRASH_RETENTION_DAYS=10\nSITE_TRASH_CLEANUP_INTERVAL=\n", 10, 86400, {}},
      // Far beyond any setting: capped, so the retention cannot overflow.
      {"SITE_TRASH_RETENTION_DAYS=9223372036854775807\n", 100000, 86400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ::tarnhold::testing::LogCapture logs;
    auto cfg = LoadText(Render(FullConfig()) + c.extra);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->SiteTrashRetentionDays, c.want_days);
    EXPECT_EQ(cfg->SiteTrashCleanupInterval, c.want_interval);
    // Log lines are waited for, not taken as present when the load returns. The marker is written
    // after the load, so once it has arrived the list can be compared, and an unexpected line
    // would show up too.
    log::Line("--settled--");
    logs.WaitForCount("--settled--", 1);
    auto lines = logs.Lines();
    lines.pop_back();
    EXPECT_EQ(lines, c.want_logs);
  }
}

TEST_F(LoadConfigTest, NamesTheFirstMissingKeyInOrder) {
  auto full = FullConfig();
  // For i = 4 the file holds REDIS_DB, TRAFFIC_INTERVAL, SYSTEM_INTERVAL and SYSTEM_API_URL, so
  // DATABASE_URL must be named although seven later keys are absent too.
  for (size_t i = 0; i < kRequiredInOrder.size(); ++i) {
    // Keys before i present, key i and every later one absent.
    std::vector<std::pair<std::string, std::string>> present;
    for (const auto& kv : full) {
      auto pos = std::find(kRequiredInOrder.begin(), kRequiredInOrder.end(), kv.first);
      // An optional key such as REDIS_PASSWORD is not in the list and is always kept.
      if (pos == kRequiredInOrder.end() || pos - kRequiredInOrder.begin() < static_cast<long>(i)) {
        present.push_back(kv);
      }
    }
    EXPECT_EQ(FailureOf(Render(present)), "missing required env: " + kRequiredInOrder[i]);
    // Empty counts as missing, and comes before the number check.
    present.emplace_back(kRequiredInOrder[i], "");
    EXPECT_EQ(FailureOf(Render(present)), "missing required env: " + kRequiredInOrder[i]);
  }
}

TEST_F(LoadConfigTest, RefusesBadNumbers) {
  struct Case {
    const char* line;
    // nullptr marks a line that must load. ` 1 # one` reaches the number check as 1, because the
    // parser removes blanks and comment, while the quoted " 1" keeps its blank and is refused. The
    // upper limit is that of a 32-bit int: 2147483648 is one above it.
    const char* want;
  } cases[] = {
      {"REDIS_DB=abc", "invalid REDIS_DB: parsing \"abc\": invalid syntax"},
      {"REDIS_DB= 1 # one", nullptr},  // trimmed by the reader: valid
      {"REDIS_DB=\" 1\"", "invalid REDIS_DB: parsing \" 1\": invalid syntax"},
      {"REDIS_DB=2147483648", "invalid REDIS_DB: parsing \"2147483648\": value out of range"},
      {"TRAFFIC_INTERVAL=0",
       "invalid TRAFFIC_INTERVAL: must be a positive number of seconds, got 0"},
      {"TRAFFIC_INTERVAL=99999999999999999999",
       "invalid TRAFFIC_INTERVAL: parsing \"99999999999999999999\": value out of range"},
      {"SYSTEM_INTERVAL=-5",
       "invalid SYSTEM_INTERVAL: must be a positive number of seconds, got -5"},
      {"SYSTEM_INTERVAL=1.5", "invalid SYSTEM_INTERVAL: parsing \"1.5\": invalid syntax"},
      {"NGINX_RUNTIME_INTERVAL=0",
       "invalid NGINX_RUNTIME_INTERVAL: must be a positive number of seconds, got 0"},
      {"NGINX_RUNTIME_INTERVAL=30s",
       "invalid NGINX_RUNTIME_INTERVAL: parsing \"30s\": invalid syntax"},
      {"SSL_RENEWAL_INTERVAL=-1",
       "invalid SSL_RENEWAL_INTERVAL: must be a positive number of seconds, got -1"},
      {"SSL_RENEWAL_INTERVAL=2147483648",
       "invalid SSL_RENEWAL_INTERVAL: parsing \"2147483648\": value out of range"},
      {"SHUTDOWN_DRAIN_TIMEOUT=0",
       "invalid SHUTDOWN_DRAIN_TIMEOUT: must be a positive number of seconds, got 0"},
      {"SHUTDOWN_DRAIN_TIMEOUT=-30",
       "invalid SHUTDOWN_DRAIN_TIMEOUT: must be a positive number of seconds, got -30"},
      {"SHUTDOWN_DRAIN_TIMEOUT=5m",
       "invalid SHUTDOWN_DRAIN_TIMEOUT: parsing \"5m\": invalid syntax"},
      {"MAX_EVENT_SIZE=0", "invalid MAX_EVENT_SIZE: must be a positive number of bytes, got 0"},
      {"MAX_EVENT_SIZE=8MiB", "invalid MAX_EVENT_SIZE: parsing \"8MiB\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string text = Render(FullConfig()) + c.line + "\n";
    if (c.want == nullptr) {
      auto cfg = LoadText(text);
      EXPECT_TRUE(cfg.has_value()) << c.line << ": " << cfg.error().Message();
    } else {
      EXPECT_EQ(FailureOf(text), c.want);
    }
  }
}

// The first file holds REDIS_DB alone, so eleven required keys are absent and the bad number is
// still what gets reported: it is checked as soon as its key is read, not after all keys are
// found. The second file gets past three good numbers, with 0 allowed for REDIS_DB though not for
// an interval.
TEST_F(LoadConfigTest, ChecksNumbersBeforeLaterKeys) {
  // REDIS_DB is checked before SYSTEM_API_URL is looked for.
  EXPECT_EQ(FailureOf("REDIS_DB=x\n"), "invalid REDIS_DB: parsing \"x\": invalid syntax");
  // SSL_RENEWAL_INTERVAL comes before SYSTEM_API_URL.
  EXPECT_EQ(
      FailureOf("REDIS_DB=0\nTRAFFIC_INTERVAL=1\nSYSTEM_INTERVAL=1\nSSL_RENEWAL_INTERVAL=0\n"),
      "invalid SSL_RENEWAL_INTERVAL: must be a positive number of seconds, got 0");
}

TEST_F(LoadConfigTest, SetVariablesWinOverTheFile) {
  auto full = FullConfig();
  full.emplace_back("TH_LOAD_BASE", "https://file.example");
  full.emplace_back("NGINX_RUNTIME_API_URL", "${TH_LOAD_BASE}/rt");
  std::string path = dir_.Write("config.conf", Render(full));
  env_.Clear();
  ::setenv("DATABASE_URL", "postgres://from-env/db", 1);
  ::setenv("TH_LOAD_BASE", "https://env.example", 1);
  auto cfg = LoadConfigFrom(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->DatabaseURL, "postgres://from-env/db");
  EXPECT_EQ(cfg->NginxRuntimeAPIURL, "https://env.example/rt");
}

TEST_F(LoadConfigTest, QuotedValuesLoseTheirQuotes) {
  auto full = FullConfig();
  full.emplace_back("DATABASE_URL", "\"postgres://u@h/db?sslmode=disable\"  # quoted");
  full.emplace_back("REDIS_PASSWORD", "'p$ss#word'");
  auto cfg = LoadText(Render(full));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->DatabaseURL, "postgres://u@h/db?sslmode=disable");
  EXPECT_EQ(cfg->RedisPassword, "p$ss#word");
}

TEST_F(LoadConfigTest, FileFailures) {
  env_.Clear();
  std::string missing = dir_.path() + "/config.conf.missing";
  auto cfg = LoadConfigFrom(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(),
            "failed to load config: open " + missing + ": No such file or directory");

  // A rejected line loads nothing and never shows the secret it holds.
  std::string path =
      dir_.Write("config.conf", Render(FullConfig()) + "AGENT_TOKEN=\"" + kSecretToken + "\n");
  cfg = LoadConfigFrom(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(),
            "failed to load config: parse " + path +
                ": line 14: unterminated double-quoted value for AGENT_TOKEN");
  EXPECT_EQ(Getenv("REDIS_DB"), std::nullopt);

  EXPECT_EQ(FailureOf(Render(FullConfig()) + "REDIS_PASSWORD='x' " + kSecretRedis + "\n"),
            "failed to load config: parse " + dir_.path() + "/config.conf" +
                ": line 14: unexpected text after the closing quote of REDIS_PASSWORD");
}

TEST_F(LoadConfigTest, NodeIDFromTheEnvironmentThenTheFileAlone) {
  env_.Clear();
  std::string path = dir_.Write("config.conf", Render(FullConfig()));
  auto id = LoadNodeID(path);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, "node-1");
  EXPECT_EQ(Getenv("REDIS_DB"), std::nullopt)
      << "the rest of the file stays out of the environment";

  ::setenv("NODE_ID", "node-env", 1);
  EXPECT_EQ(LoadNodeID(path).value_or(""), "node-env");

  // The node-env value would otherwise answer the lookup and hide both failures. An absent key and
  // an empty one are refused alike.
  env_.Clear();
  for (const char* text : {"REDIS_DB=1\n", "NODE_ID=\n"}) {
    path = dir_.Write("config.conf", text);
    id = LoadNodeID(path);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().Message(), "NODE_ID is required in " + path);
  }
}

}  // namespace
}  // namespace tarnhold::config
