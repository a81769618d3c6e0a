#include "migrations/commands.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/paths.h"
#include "config/file_loader.h"
#include "migrations/migration.h"
#include "migrations/registry.h"

namespace tarnhold::migrations {

namespace {

// Each table is named with its schema so a same-named table earlier on the
// search path is never the one dropped.
constexpr const char* kDropPublicTables = R"sql(
DO $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' LOOP
        EXECUTE format('DROP TABLE IF EXISTS public.%I CASCADE', r.tablename);
    END LOOP;
END $$;
)sql";

constexpr const char* kDropMigrationTable = "DROP TABLE IF EXISTS schema_migrations CASCADE;";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line of `in` without its line break; empty at the end of input.
std::string readLine(std::FILE* in) {
  std::string line;
  if (in == nullptr) return line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line.push_back(static_cast<char>(c));
  }
  return line;
}

bool confirmDropAll(std::FILE* in) {
  print(
      "⚠️  WARNING: This will DESTROY all data in the database.\n"
      "Type 'destroy-all-data' to confirm: ");
  return TrimSpace(readLine(in)) == kDropConfirmWord;
}

// The advisory lock that serialises migration runs on one database.
constexpr int64_t kMigrationLockKey = 0x7461726e686f6c64;  // "tarnhold"

// Holds the migration lock until the returned transaction ends.
Result<db::Tx> LockMigrations(const Context& ctx, db::Pool& pool) {
  db::Tx tx = TRY(pool.Begin(ctx));
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {std::to_string(kMigrationLockKey)}));
  return tx;
}

Result<std::string> loadDatabaseURL(const Context& ctx) {
  config::Config cfg = TRY(config::NewFileLoader(paths::kConfigFile).Load(ctx));
  return cfg.Database.URL;
}

}  // namespace

Status RunMigrate(const Context& ctx) {
  print("Running database migrations...\n");
  std::string url = TRY_CTX(loadDatabaseURL(ctx), "load config");
  db::Pool* pool = TRY_CTX(db::InitPool(ctx, url), "connect database");

  Registry registry = NewRegistry(*pool, AllMigrations(), stdout);
  Context run_ctx = ctx.WithTimeout(kMigrateTimeout);
  // Two runs at once would race on the catalogue: the second waits here for
  // the first, then finds everything applied. The lock is the transaction's,
  // so it goes with the connection whatever happens to this process.
  auto lock = LockMigrations(run_ctx, *pool);
  if (!lock) {
    db::ClosePool();
    return Fail(Wrap(lock.error(), "migration failed: lock migrations"));
  }
  auto st = registry.Up(run_ctx);
  (void)lock->Rollback(run_ctx);
  if (!st) {
    db::ClosePool();
    return Fail(Wrap(st.error(), "migration failed"));
  }
  print("\n✓ All migrations completed successfully\n");
  db::ClosePool();
  return Ok();
}

Status RunMigrationStatus(const Context& ctx) {
  std::string url = TRY(loadDatabaseURL(ctx));
  db::Pool* pool = TRY(db::InitPool(ctx, url));
  Registry registry = NewRegistry(*pool, AllMigrations(), stdout);
  Status st = registry.Status(ctx);
  db::ClosePool();
  return st;
}

Status DropAllTables(const Context& ctx, db::Querier& q) {
  TRY(q.ExecScript(ctx, kDropPublicTables));
  (void)q.ExecScript(ctx, kDropMigrationTable);
  return Ok();
}

Status RunDropAll(const Context& ctx, bool force, std::FILE* in) {
  if (!force && !confirmDropAll(in)) {
    print("Aborted.\n");
    return Ok();
  }
  std::string url = TRY_CTX(loadDatabaseURL(ctx), "load config");
  db::Pool* pool = TRY_CTX(db::InitPool(ctx, url), "connect database");

  print("Dropping all tables...\n");
  if (auto st = DropAllTables(ctx, *pool); !st) {
    db::ClosePool();
    return Fail(Wrap(st.error(), "drop tables failed"));
  }
  print("✓ All tables dropped\n");
  db::ClosePool();
  return Ok();
}

Status RunReset(const Context& ctx, bool force, std::FILE* in) {
  TRY_CTX(RunDropAll(ctx, force, in), "drop failed");
  print("\nRe-running migrations...\n");
  return RunMigrate(ctx);
}

}  // namespace tarnhold::migrations
