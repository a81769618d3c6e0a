// Database actions: milliseconds per action through DatabaseActionsHandler
// (its own admin connection, the statement, the audit and status rows)
// beside the same statements through the mariadb client, one connection
// each. Needs the services of scripts/services.sh (PostgreSQL and MariaDB);
// run through bench/run.sh or:
//   scripts/sandbox.sh scripts/services.sh with DIR build/bench/databases_bench
//
// Counters: <action>_ms, the mean time of that action per cycle.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "databases/database_actions.h"
#include "db/pool.h"
#include "migrations/migration.h"
#include "migrations/registry.h"

namespace {

using namespace tarnhold;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Times five database actions in two ways: through the handler and as plain statements given to
// the mariadb client. Shared prepares one scratch PostgreSQL database with a user and a site on
// first use, and both benchmarks take their settings from it or skip with its error. A cycle
// creates a database and a user under fresh names, links them and deletes both again, adding up
// the time per action. Report turns these sums into the counters.
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

// Lives for the whole process. An empty error means that Init succeeded and the other fields may
// be used.
struct Setup {
  std::unique_ptr<db::Pool> pool;
  std::string site;
  std::string admin_password;
  std::string config_path;
  std::string error;
};

// Returns an empty string on success, otherwise the reason, which the benchmarks show when they
// skip.
std::string Init(Setup& s) {
  {
    const std::string pg = Env("TARNHOLD_TEST_PG"), cfg = Env("TARNHOLD_TEST_MYSQL_CONFIG");
    if (pg.empty() || cfg.empty()) {
      return "needs TARNHOLD_TEST_PG and TARNHOLD_TEST_MYSQL_CONFIG (scripts/services.sh)";
    }
    s.config_path = cfg;
    std::ifstream in(cfg);
    // A config that can't be read or isn't valid JSON makes parse throw instead of returning a
    // message.
    s.admin_password = json::parse(in).value("admin_password", "");
    // This one deadline of 120 seconds covers connecting, the migrations and the seed rows
    // together.
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
    auto maint = db::OpenPool(ctx, pg);
    if (!maint) return maint.error().Message();
    // The random part keeps runs on the same server apart. The name goes unquoted into CREATE
    // DATABASE, so it must remain a plain lower-case identifier.
    const std::string name = "bench_" + NewUUID().substr(0, 8);
    (void)(*maint)->Exec(ctx, "CREATE DATABASE " + name);
    std::string url = pg;
    size_t slash = url.find('/', url.find("://") + 3), q = url.find('?');
    url = url.substr(0, slash + 1) + name + (q == std::string::npos ? "" : url.substr(q));
    auto pool = db::OpenPool(ctx, url);
    if (!pool) return pool.error().Message();
    s.pool = std::move(*pool);
    std::FILE* sink = std::fopen("/dev/null", "w");
    // The registry is a temporary that is gone when this statement ends, so sink can be closed
    // right after it.
    auto up = migrations::NewRegistry(*s.pool, migrations::AllMigrations(), sink).Up(ctx);
    std::fclose(sink);
    if (!up) return up.error().Message();
    // One statement inserts the owner and feeds the new id into the site row, then returns the
    // site's id.
    auto rows = s.pool->Query(
        ctx,
        "WITH o AS (INSERT INTO user_account (username, password_hash, plan) VALUES ('b', 'x', "
        "'free') RETURNING id) INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
        "SELECT 'b.example', id, 'static', '/d', '/l' FROM o RETURNING id");
    if (!rows) return rows.error().Message();
    s.site = std::string(rows->Get(0, 0));
    return "";
  }
}

Setup& Shared() {
  static Setup s;
  // The comma expression stores Init's result and yields true, so the static's initializer runs
  // the setup once, although the library may call a benchmark function several times.
  static bool once = (s.error = Init(s), true);
  (void)once;
  return s;
}

// The statement must end in RETURNING with the wanted value first. A failed query gives an empty
// string.
std::string Insert(Setup& s, const std::string& sql, const db::Params& p) {
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto rows = s.pool->Query(ctx, sql, p);
  return rows ? std::string(rows->Get(0, 0)) : "";
}

// These names must match the keys both benchmarks add to total_ms; a name without a match would be
// reported as 0.
const char* kActions[] = {"create_database", "create_user", "assign_user", "delete_user",
                          "delete_database"};

void Report(benchmark::State& state, std::map<std::string, double>& total_ms) {
  for (const char* a : kActions) {
    // 50 ms summed over 20 iterations give 2.5.
    state.counters[std::string(a) + "_ms"] = total_ms[a] / static_cast<double>(state.iterations());
  }
}

void BM_Handler(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  databases::DatabaseActionsHandler handler(*s.pool, s.config_path);
  std::map<std::string, double> total_ms;
  for (auto _ : state) {
    // A new tag per cycle keeps names from colliding with those of earlier cycles.
    const std::string tag = NewUUID().substr(0, 8), name = "bdb_" + tag, user = "bu_" + tag;
    const std::string db_id =
        Insert(s, "INSERT INTO site_databases (site_id, name) VALUES ($1, $2) RETURNING id",
               {db::Text(s.site), db::Text(name)});
    const std::string user_id = Insert(
        s, "INSERT INTO site_database_users (site_id, username) VALUES ($1, $2) RETURNING id",
        {db::Text(s.site), db::Text(user)});
    // The grant row needs the ids of the other two, so it comes last. These inserts lie outside
    // the clock of the counters but inside the library's own time per iteration, so the two don't
    // add up.
    const std::string grant_id = Insert(s,
                                        "INSERT INTO site_database_grants (site_id, database_id, "
                                        "user_id) VALUES ($1, $2, $3) RETURNING id",
                                        {db::Text(s.site), db::Text(db_id), db::Text(user_id)});
    // The order matters: the grant needs the database and the user to exist, and the deletions
    // clear them away for the next cycle.
    const json payloads[] = {
        {{"action", "create_database"}, {"database_id", db_id}, {"name", name}},
        {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "pw"}},
        {{"action", "assign_user"}, {"grant_id", grant_id}, {"database", name}, {"username", user}},
        {{"action", "delete_user"}, {"user_id", user_id}, {"username", user}},
        {{"action", "delete_database"}, {"database_id", db_id}, {"name", name}},
    };
    for (const json& p : payloads) {
      daemon::Event ev;
      ev.Type = "database.action.requested";
      ev.Payload = p;
      ev.Payload["site_id"] = s.site;
      // Only Handle is timed; building the event is not.
      auto start = Clock::now();
      auto st = handler.Handle(ev);
      total_ms[p["action"]] +=
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // An error ends the benchmark before Report, so no averages appear from an incomplete cycle.
      if (!st) return state.SkipWithError(st.error().Message().c_str());
    }
  }
  Report(state, total_ms);
}

void BM_MariadbClient(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string sock = Env("TARNHOLD_TEST_MYSQL_SOCKET");
  std::map<std::string, double> total_ms;
  for (auto _ : state) {
    const std::string tag = NewUUID().substr(0, 8), name = "cdb_" + tag, user = "cu_" + tag;
    const std::pair<const char*, std::string> statements[] = {
        {"create_database",
         "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"},
        {"create_user", "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'pw'"},
        {"assign_user", "GRANT ALL PRIVILEGES ON `" + name + "`.* TO '" + user + "'@'localhost'"},
        {"delete_user", "DROP USER IF EXISTS '" + user + "'@'localhost'"},
        {"delete_database", "DROP DATABASE IF EXISTS `" + name + "`"},
    };
    for (const auto& [action, sql] : statements) {
      ProcessOptions opts;
      // The client accepts --no-defaults only as its first option; it keeps option files on the
      // machine from changing the connection.
      opts.argv = {"mariadb", "--no-defaults", "-S", sock, "-u", "tarnhold_admin", "-e", sql};
      // Passing the password through the environment keeps it off the command line and avoids a
      // prompt.
      opts.extra_env = {"MYSQL_PWD=" + s.admin_password};
      auto start = Clock::now();
      auto res = ProcessRunner().Run(Context::Background(), opts);
      // Includes starting the client and connecting, not just the statement.
      total_ms[action] += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!res || !res->Success()) return state.SkipWithError(("mariadb: " + sql).c_str());
    }
  }
  Report(state, total_ms);
}

// The library raises the iteration count until a run lasts 2 seconds. The totals are local to the
// function, so each call starts from zero.
BENCHMARK(BM_Handler)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
