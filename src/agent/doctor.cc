/*
 * Checks a host in a fixed sequence and prints each finding as it goes. Run first looks at the
 * configuration file and its keys; only a loaded DaemonConfig opens the way to the PostgreSQL,
 * Redis and MariaDB checks, while nginx, lego and the directories are looked at regardless. Checks
 * report through ok, warn and fail instead of returning a status to Run, and fail also raises the
 * shared failed_ count that decides the result.
 */
#include "agent/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/build.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "certs/lego.h"
#include "config/dotenv.h"
#include "config/load.h"
#include "daemon/subscriber.h"
#include "databases/mysql_admin.h"
#include "db/mask.h"
#include "db/pool.h"
#include "migrations/migration.h"
#include "nginx/detector.h"
#include "redis/client.h"

namespace tarnhold::agent {

namespace {

using namespace std::chrono_literals;

// Applies to each limited() call, not to the whole run, so a Redis check over many keys can take
// longer than this in total.
constexpr auto kCheckTimeout = 10s;
// Inclusive: a skew of exactly 5.0 s fails. checkClock writes the figure out again in its failure
// text, so change both together.
constexpr double kMaxClockSkewSeconds = 5.0;

// The keys the daemon refuses to start without, and DATABASE_TYPE, which
// the operator commands need.
constexpr std::array<std::string_view, 13> kRequiredKeys = {
    "DATABASE_TYPE",    "DATABASE_URL",     "REDIS_HOST",      "REDIS_PORT",     "REDIS_DB",
    "NODE_ID",          "AGENT_TOKEN",      "TRAFFIC_API_URL", "SYSTEM_API_URL", "NGINX_LOG_PATH",
    "NGINX_STATE_PATH", "TRAFFIC_INTERVAL", "SYSTEM_INTERVAL",
};

// The directories the package creates, with the widest mode each may have.
struct StateDir {
  std::string_view path;
  // The permission bits that may be set, not the exact mode wanted: with 0750 here, 0700 passes
  // too.
  mode_t max_mode;
};
constexpr StateDir kStateDirs[] = {
    {paths::kConfigDir, 0750},
    {paths::kMysqlSecretsDir, 0700},
    {paths::kNginxManagedSslDir, 0700},
    {paths::kStateDir, 0711},
    {paths::kTrashRoot, 0700},
    {paths::kBackupRoot, 0700},
    {paths::kStateTmpDir, 0700},
    {paths::kUploadSpoolDir, 0700},
    {paths::kTemplateDir, 0755},
    {paths::kNginxManagedIncludeDir, 0755},
    {paths::kNginxManagedSitesDir, 0755},
    {paths::kNginxSiteLogsDir, 0755},
    {paths::kNginxBackupDir, 0700},
};

// The mask drops the file type bits that st_mode also carries: a regular file's 0100640 prints as
// "0640".
std::string ModeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// The last non-empty line of a program's output: nginx and lego put the
// reason there.
std::string LastLine(std::string_view text) {
  // Trimming the whole text first removes trailing newlines; otherwise the last piece would be the
  // empty one after the final newline.
  auto lines = Split(TrimSpace(text), '\n');
  return lines.empty() ? std::string() : std::string(TrimSpace(lines.back()));
}

// nginx's reason for a failed test: its first [emerg] line without the
// time stamp and process ids, or its last line.
std::string NginxReason(std::string_view text) {
  for (auto l : Split(text, '\n')) {
    size_t at = l.find("[emerg] ");
    if (at == std::string_view::npos) continue;
    // Eight is the length of "[emerg] ". Process ids may come next, so the text is cut after the
    // first ": ": "[emerg] 12#12: unknown directive" becomes "unknown directive".
    auto rest = l.substr(at + 8);
    if (size_t colon = rest.find(": "); colon != std::string_view::npos)
      rest = rest.substr(colon + 2);
    return std::string(TrimSpace(rest));
  }
  return LastLine(text);
}

// Serves a single Run: failed_ is never reset, so a second Run would add to the first one's count.
class Doctor {
 public:
  Doctor(const Context& ctx, Executor& exec, std::FILE* out) : ctx_(ctx), exec_(exec), out_(out) {}

  // The order matters: checkKeys loads the file that checkConfigFile found readable, and the
  // service checks need the values checkKeys returns. A failed check does not end the run, so one
  // pass shows as many problems as it can.
  Status Run() {
    bool have_config = checkConfigFile();
    std::optional<config::DaemonConfig> cfg;
    if (have_config) cfg = checkKeys();
    if (cfg) {
      checkPostgres(*cfg);
      checkRedis(*cfg);
      checkMariaDB(*cfg);
    } else {
      // One warning stands in for the three service checks; the failure behind it has already been
      // printed and counted.
      warn("services", "not checked: the configuration is not usable");
    }
    checkNginx();
    checkLego();
    checkStateDirs();
    // failed_ counts FAIL lines, so one check can add several: two Redis keys of the wrong type
    // alone give "2 checks failed".
    if (failed_ > 0) return Fail(Errorf("{} check{} failed", failed_, failed_ == 1 ? "" : "s"));
    return Ok();
  }

 private:
  void line(std::string_view status, std::string_view name, std::string_view detail) {
    // Pads "ok" to the width of "warn" and "FAIL" so that the names line up.
    std::string text = fmt::format("{:<4} {}", status, name);
    if (!detail.empty()) text += ": " + std::string(detail);
    std::fputs((text + "\n").c_str(), out_);
    // Flushed per line, so finished results show while the next check waits on its time limit.
    std::fflush(out_);
  }
  void ok(std::string_view name, std::string_view detail = {}) { line("ok", name, detail); }
  void warn(std::string_view name, std::string_view detail) { line("warn", name, detail); }
  void fail(std::string_view name, std::string_view detail) {
    ++failed_;
    line("FAIL", name, detail);
  }

  // Starts a new limit at each call, so call it at the point of use; a context kept across steps
  // shares one limit among them. The caller's own deadline still wins when it is earlier.
  Context limited() const { return ctx_.WithTimeout(kCheckTimeout); }

  // Readable, a regular file, and not readable by every account: it holds
  // the agent's token and the database password.
  bool checkConfigFile() {
    const std::string path(paths::kConfigFile);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      fail("config file", Error::FromErrno("stat " + path, errno).Message());
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      fail("config file", path + " is not a regular file");
      return false;
    }
    // stat needs no read permission on the file itself, so readability is tested apart.
    if (::access(path.c_str(), R_OK) != 0) {
      fail("config file", Error::FromErrno("read " + path, errno).Message());
      return false;
    }
    if ((st.st_mode & S_IROTH) != 0 || (st.st_mode & S_IWOTH) != 0) {
      fail("config file", fmt::format("{} has mode {}, readable by every account; chmod 0600 {}",
                                      path, ModeText(st.st_mode), path));
      // True despite the failure: the file can still be loaded, so the checks that depend on it go
      // on, and the run fails at the end through failed_.
      return true;
    }
    ok("config file", fmt::format("{} (mode {})", path, ModeText(st.st_mode)));
    return true;
  }

  // Every required key (file or environment, as the daemon reads them),
  // then the daemon's own validation of the values.
  std::optional<config::DaemonConfig> checkKeys() {
    const std::string path(paths::kConfigFile);
    // Must come before the getenv loop below, which sees the file's values only once they are in
    // the process environment.
    if (auto st = config::LoadDotenvIntoEnv(path); !st) {
      fail("required keys", st.error().Message());
      return std::nullopt;
    }
    std::vector<std::string> missing;
    for (auto key : kRequiredKeys) {
      const char* v = std::getenv(std::string(key).c_str());
      // A key set to the empty string counts as missing. The names are gathered first so that a
      // single line lists them all.
      if (v == nullptr || *v == '\0') missing.emplace_back(key);
    }
    if (!missing.empty()) {
      fail("required keys", fmt::format("missing {}", fmt::join(missing, ", ")));
      return std::nullopt;
    }
    auto cfg = config::LoadConfigFrom(path);
    if (!cfg) {
      fail("required keys", cfg.error().Message());
      return std::nullopt;
    }
    ok("required keys");
    return *cfg;
  }

  void checkPostgres(const config::DaemonConfig& cfg) {
    // The messages below use this masked form; the raw URL goes to OpenPool alone.
    std::string where = db::MaskURL(cfg.DatabaseURL);
    auto pool = db::OpenPool(limited(), cfg.DatabaseURL);
    if (!pool) {
      fail("postgresql", fmt::format("{} unreachable: {}", where, pool.error().Message()));
      // The node and clock checks need the same connection. They become warnings, so an
      // unreachable server counts as one failure, not three.
      warn("server node", "not checked: PostgreSQL unreachable");
      warn("clock", "not checked: PostgreSQL unreachable");
      return;
    }
    checkMigrations(**pool, where);
    checkNode(**pool, cfg.NodeID);
    checkClock(**pool);
  }

  void checkMigrations(db::Pool& pool, const std::string& where) {
    // One limit covers both queries.
    auto ctx = limited();
    std::set<std::string> applied;
    // to_regclass gives NULL for a table that does not exist, where selecting from it would be an
    // error. A database never migrated thus leaves applied empty and each known migration pending.
    auto exists = pool.Query(ctx, "SELECT to_regclass('public.schema_migrations') IS NOT NULL");
    if (!exists) {
      fail("postgresql", where + ": " + exists.error().Message());
      return;
    }
    if (exists->GetBool(0, 0).value_or(false)) {
      auto rows = pool.Query(ctx, "SELECT id FROM schema_migrations");
      if (!rows) {
        fail("postgresql", where + ": " + rows.error().Message());
        return;
      }
      for (int i = 0; i < rows->size(); ++i) applied.emplace(rows->Get(i, 0));
    }
    std::vector<std::string> pending;
    for (const auto& m : migrations::AllMigrations()) {
      // Only ids known to this program are compared; an extra id in the table is not reported,
      // though it counts in the "applied" figure.
      if (!applied.contains(m->ID())) pending.push_back(m->ID());
    }
    if (!pending.empty()) {
      fail("postgresql",
           fmt::format("{}: {} pending migration{} (first {}); run "
                       "tarnhold-agent migration",
                       where, pending.size(), pending.size() == 1 ? "" : "s", pending.front()));
      return;
    }
    ok("postgresql", fmt::format("{}, {} migrations applied", where, applied.size()));
  }

  void checkNode(db::Pool& pool, const std::string& node_id) {
    // Checked first because the ::uuid cast in the query would turn a malformed id into a server
    // error.
    if (!IsUUID(node_id)) {
      fail("server node", "NODE_ID is not a UUID");
      return;
    }
    auto rows = pool.Query(limited(),
                           "SELECT is_localhost FROM server_nodes WHERE id = $1::uuid "
                           "AND deleted_at IS NULL",
                           {db::Text(node_id)});
    if (!rows) {
      fail("server node", rows.error().Message());
    } else if (rows->empty()) {
      fail("server node",
           fmt::format("no server_nodes row for NODE_ID {}; run tarnhold-agent server register",
                       node_id));
    } else if (!rows->GetBool(0, 0).value_or(false)) {
      fail("server node", fmt::format("server_nodes row {} is not marked is_localhost", node_id));
    } else {
      ok("server node", node_id);
    }
  }

  // The skew against the database server's clock, from the middle of the
  // round trip.
  void checkClock(db::Pool& pool) {
    auto before = std::chrono::system_clock::now();
    // clock_timestamp() is the moment of the call itself, unlike now(), which stays at the
    // transaction's start.
    auto rows = pool.Query(limited(), "SELECT extract(epoch FROM clock_timestamp())::text");
    auto after = std::chrono::system_clock::now();
    if (!rows) {
      fail("clock", rows.error().Message());
      return;
    }
    double server = std::strtod(std::string(rows->Get(0, 0)).c_str(), nullptr);
    // Takes the server to have read its clock halfway through, so the error is at most half the
    // round trip. With before 100.0, after 100.4 and server 100.1, mid is 100.2 and skew +0.100: a
    // positive skew means this host is ahead.
    auto mid = before + (after - before) / 2;
    double local = std::chrono::duration<double>(mid.time_since_epoch()).count();
    double skew = local - server;
    std::string text = fmt::format("{:+.3f} s against PostgreSQL", skew);
    if (std::fabs(skew) >= kMaxClockSkewSeconds) {
      fail("clock", text + " (limit 5 s)");
    } else {
      ok("clock", text);
    }
  }

  // Reachable; every queue key a list or absent; this node's processing
  // lists (and any others) lists.
  void checkRedis(const config::DaemonConfig& cfg) {
    redis::RedisClient client(RedisOptionsFrom(cfg));
    if (auto st = client.Ping(limited()); !st) {
      fail("redis", fmt::format("{} unreachable: {}", client.address(), st.error().Message()));
      return;
    }
    std::vector<std::string> keys = daemon::QueueKeys();
    // Processing lists are found by pattern, so those of other nodes on the same Redis are checked
    // as well.
    auto processing = scanKeys(client, std::string(daemon::kQueueKeyPrefix) + "processing:*");
    if (!processing) {
      fail("redis", fmt::format("{}: {}", client.address(), processing.error().Message()));
      return;
    }
    keys.insert(keys.end(), processing->begin(), processing->end());
    bool bad = false;
    for (const auto& key : keys) {
      auto type = client.Command(limited(), {"TYPE", key});
      if (!type) {
        fail("redis", fmt::format("TYPE {}: {}", key, type.error().Message()));
        return;
      }
      // TYPE answers "none" for an absent key. Redis removes a list when its last element goes, so
      // that is the normal state of an idle queue.
      if (type->str != "list" && type->str != "none") {
        fail("redis", fmt::format("{} holds a {}, not a list", EscapeField(key), type->str));
        // Goes on to the next key so that each wrong one gets its own line; a failed TYPE command
        // above ends the check instead.
        bad = true;
      }
    }
    if (!bad) {
      ok("redis", fmt::format("{}, {} queues, {} processing lists", client.address(),
                              daemon::QueueKeys().size(), processing->size()));
    }
  }

  Result<std::vector<std::string>> scanKeys(redis::RedisClient& client, const std::string& match) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    // SCAN works in pages, and a page may be empty before the end, so only the cursor "0" ends the
    // loop. COUNT is a hint, not a cap on the result. Each page gets its own time limit, and a
    // failed page discards the keys gathered so far.
    do {
      auto reply =
          TRY(client.Command(limited(), {"SCAN", cursor, "MATCH", match, "COUNT", "1000"}));
      if (reply.elements.size() != 2) return Fail(Error("SCAN: unexpected reply"));
      cursor = reply.elements[0].str;
      for (const auto& k : reply.elements[1].elements) keys.push_back(k.str);
    } while (cursor != "0");
    return keys;
  }

  void checkMariaDB(const config::DaemonConfig& cfg) {
    const std::string& path = cfg.MySQLConfigPath;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      ok("mariadb", fmt::format("no credentials file {}; database actions not configured", path));
      return;
    }
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
      fail("mariadb", fmt::format("{} has mode {}, readable by every account; chmod 0600 {}", path,
                                  ModeText(st.st_mode), path));
      // Unlike the configuration file check, this one stops here: no login is tried.
      return;
    }
    auto creds = databases::loadMySQLAdminConfig(path);
    if (!creds) {
      fail("mariadb", creds.error().Message());
      return;
    }
    // A plain login: the doctor never creates the account itself.
    auto conn = databases::MySQLConn::Open(limited(), creds->adminDSN());
    if (conn) {
      ok("mariadb", "admin login");
      return;
    }
    // Reached only after the admin login failed, to choose between a warning and a failure. The &&
    // keeps the root login from being tried unless BootstrapRoot is set.
    if (creds->BootstrapRoot && databases::MySQLConn::Open(limited(), creds->rootDSN())) {
      warn("mariadb", "admin login failed (" + conn.error().Message() +
                          "); the agent creates the account from the root login on first use");
      return;
    }
    fail("mariadb", "admin login: " + conn.error().Message());
  }

  void checkNginx() {
    auto runtime = nginx::control::DefaultRuntime();
    auto found = nginx::Detector(runtime).Detect();
    if (!found) {
      fail("nginx", found.error().Message());
      return;
    }
    const std::string conf = paths::kTarnholdNginxConfigFile;
    ProcessOptions opts;
    opts.argv = {found->BinaryPath, "-t", "-c", conf};
    // nginx -t writes its findings to standard error; merging puts them in res->out, which the
    // searches for the reason and the warnings read.
    opts.merge_output = true;
    auto res = exec_.Run(limited(), opts);
    if (!res) {
      fail("nginx", fmt::format("{} -t: {}", found->BinaryPath, res.error().Message()));
      return;
    }
    if (!res->Success()) {
      fail("nginx", fmt::format("{} -t -c {}: {}", found->BinaryPath, conf, NginxReason(res->out)));
      return;
    }
    bool warned = false;
    for (const auto& l : Split(res->out, '\n')) {
      if (l.find("[warn]") != std::string::npos) {
        warn("nginx", std::string(TrimSpace(l)));
        warned = true;
      }
    }
    auto text = ReadFile(conf);
    if (!text) {
      fail("nginx", text.error().Message());
      return;
    }
    // nginx -t also passes on a configuration without these includes, but the managed files would
    // then not be loaded from it. The search is for this exact text, spacing included.
    for (auto dir : {paths::kNginxManagedIncludeDir, paths::kNginxManagedSitesDir}) {
      std::string include = fmt::format("include {}/*.conf;", dir);
      if (text->find(include) == std::string::npos) {
        fail("nginx", fmt::format("{} lacks \"{}\"", conf, include));
        return;
      }
    }
    // After warnings the warn lines take the place of this one; the check still does not count as
    // failed.
    if (!warned) ok("nginx", fmt::format("{}, {} passes nginx -t", found->BinaryPath, conf));
  }

  void checkLego() {
    ProcessOptions opts;
    opts.argv = {"lego", "--version"};
    opts.merge_output = true;
    auto res = exec_.Run(limited(), opts);
    if (!res || !res->Success()) {
      // res is empty when Run itself failed, so Describe is used only when there is a result.
      fail("lego", res ? "lego --version: " + res->Describe() : res.error().Message());
      return;
    }
    auto dialect = certs::ProbeLegoDialect(limited(), exec_, "lego");
    ok("lego", fmt::format("{}; options {} the command", LastLine(res->out),
                           dialect == certs::LegoDialect::kGlobalOptions ? "before" : "after"));
  }

  // The else-if chain gives a directory at most one failure, the first that applies, and the loop
  // still goes through the rest.
  void checkStateDirs() {
    int good = 0;
    for (const auto& d : kStateDirs) {
      std::string path(d.path);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        fail("state directory", Error::FromErrno(path, errno).Message());
      } else if (!S_ISDIR(st.st_mode)) {
        fail("state directory", path + " is not a directory");
      } else if (st.st_uid != 0) {
        // An owner can change a directory's mode at will, so the mode test below means little
        // unless root owns it.
        fail("state directory", fmt::format("{} is owned by uid {}, not root", path, st.st_uid));
      } else if ((st.st_mode & 07777 & ~d.max_mode) != 0) {
        // Keeps the bits that are set but not allowed: 0755 against 0750 leaves 0005. The set-id
        // and sticky bits count too, so 02750 against 0750 also fails.
        fail("state directory", fmt::format("{} has mode {}, wider than {}", path,
                                            ModeText(st.st_mode), ModeText(d.max_mode)));
      } else {
        ++good;
      }
    }
    if (good == static_cast<int>(std::size(kStateDirs))) {
      ok("state directories", fmt::format("{} present with their modes", good));
    }
  }

  Context ctx_;
  // Held by reference, like the stream below by pointer: both must outlive the Doctor.
  Executor& exec_;
  std::FILE* out_;
  int failed_ = 0;
};

}  // namespace

Status RunDoctor(const Context& ctx, Executor& exec, std::FILE* out) {
  return Doctor(ctx, exec, out).Run();
}

}  // namespace tarnhold::agent
