/*
 * Runs CREATE DATABASE and DROP DATABASE over a short-lived pool on the maintenance connection,
 * while tests work through a second pool on the new database. The maintenance string is read from
 * the environment at each use, so it must stay set until the last scratch database is destroyed.
 * The returned object owns its pool, and its destructor drops the database.
 */
#include "support/pg_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "migrations/migration.h"
#include "migrations/registry.h"

namespace tarnhold::testing {

namespace {

using namespace std::chrono_literals;

// An empty variable counts as unset, so callers need to test only for nullptr.
const char* MaintenanceUrl() {
  const char* v = std::getenv("TARNHOLD_TEST_PG");
  return v && *v ? v : nullptr;
}

// Zero padding makes each name 30 characters of lower-case letters, digits and underscores, which
// fits PostgreSQL's 63-byte identifier limit and needs no quoting in SQL or in a URL.
std::string RandomName() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  return fmt::format("tarnhold_test_{:016x}", gen());
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and two hex digits wide: "p@ss"
  // becomes "p%40ss", while "/tmp/pg" stays as it is.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The same server, user and password as the maintenance connection string,
// pointed at database `name`.
std::string UrlFor(const std::string& maintenance, const std::string& name) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(maintenance.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "out of memory";
    PQfreemem(err);
    ADD_FAILURE() << "TARNHOLD_TEST_PG does not parse: " << msg;
    return {};
  }
  std::map<std::string, std::string> kv;
  // The array ends at a null keyword, and options without a value are skipped. The values are
  // copied because PQconninfoFree releases them.
  for (auto* o = opts; o->keyword; ++o) {
    if (o->val && *o->val) kv[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  std::string url = "postgresql://";
  if (kv.count("user")) url += PercentEncode(kv["user"]);
  if (kv.count("password")) url += ":" + PercentEncode(kv["password"]);
  if (kv.count("user") || kv.count("password")) url += "@";
  url += "/" + name;
  char sep = '?';
  for (const char* key : {"host", "hostaddr", "port", "sslmode"}) {
    if (kv.count(key)) {
      url += fmt::format("{}{}={}", sep, key, PercentEncode(kv[key]));
      sep = '&';
    }
  }
  return url;
}

Status Admin(const std::string& sql) {
  auto pool = TRY(db::Pool::Create(MaintenanceUrl()));
  auto st = pool->ExecScript(Context::Background().WithTimeout(30s), sql);
  pool->Close();
  return st;
}

}  // namespace

bool HavePostgres() { return MaintenanceUrl() != nullptr; }

ScratchDatabase::ScratchDatabase(std::string name, std::string url, std::unique_ptr<db::Pool> pool)
    : name_(std::move(name)), url_(std::move(url)), pool_(std::move(pool)) {}

Status MigrateAll(db::Pool& pool) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  Status st = migrations::NewRegistry(pool, migrations::AllMigrations(), sink)
                  .Up(Context::Background().WithTimeout(std::chrono::seconds(120)));
  std::fclose(sink);
  return st;
}

std::unique_ptr<ScratchDatabase> MigratedScratchDatabase() {
  auto scratch = ScratchDatabase::Create();
  if (!scratch) return nullptr;
  // On failure the local scratch object goes out of scope, which drops the half-migrated database.
  if (auto st = MigrateAll(scratch->pool()); !st) {
    ADD_FAILURE() << "migrate scratch database: " << st.error().Message();
    return nullptr;
  }
  return scratch;
}

std::unique_ptr<ScratchDatabase> ScratchDatabase::Create() {
  if (!HavePostgres()) return nullptr;
  std::string name = RandomName();
  if (auto st = Admin(fmt::format("CREATE DATABASE {}", name)); !st) {
    ADD_FAILURE() << "create scratch database: " << st.error().Message();
    return nullptr;
  }
  std::string url = UrlFor(MaintenanceUrl(), name);
  auto pool = db::Pool::Create(url);
  if (!pool) {
    // No ScratchDatabase owns the new database yet, so no destructor would remove it; it is
    // dropped by hand here.
    ADD_FAILURE() << "open scratch database: " << pool.error().Message();
    (void)Admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ScratchDatabase>(
      new ScratchDatabase(std::move(name), std::move(url), std::move(*pool)));
}

ScratchDatabase::~ScratchDatabase() {
  // The pool's own connections go first; FORCE then ends sessions that are still on the database.
  pool_->Close();
  pool_.reset();
  if (auto st = Admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_)); !st) {
    ADD_FAILURE() << "drop scratch database " << name_ << ": " << st.error().Message();
  }
}

}  // namespace tarnhold::testing
