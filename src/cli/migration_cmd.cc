#include "cli/migration_cmd.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "cli/database.h"
#include "db/pool.h"
#include "migrations/drop_all.h"
#include "migrations/migration.h"
#include "migrations/registry.h"

namespace tarnhold::cli {

namespace {

bool ConfirmDropAll(Console& console) {
  console.Print(
      "⚠️  WARNING: This will DESTROY all data in the database.\n"
      "Type 'destroy-all-data' to confirm: ");
  return TrimSpace(console.ReadAnswer()) == kDropConfirmWord;
}

// The registry writes its progress lines to standard output, each flushed,
// so they keep their place among the console's own lines.
migrations::Registry NewRegistry(db::Pool& pool) {
  return migrations::NewRegistry(pool, migrations::AllMigrations(), stdout);
}

// The advisory lock that serialises migration runs on one database.
constexpr int64_t kMigrationLockKey = 0x7461726e686f6c64;  // "tarnhold"

// Holds the migration lock until the returned transaction ends.
Result<db::Tx> LockMigrations(const Context& ctx, db::Pool& pool) {
  db::Tx tx = TRY(pool.Begin(ctx));
  TRY(tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {std::to_string(kMigrationLockKey)}));
  return tx;
}

}  // namespace

Status RunMigrate(const Context& ctx, Console& console) {
  console.Print("Running database migrations...\n");
  auto cfg = TRY_CTX(LoadDatabaseConfig(ctx), "load config");
  auto pool = TRY_CTX(db::OpenPool(ctx, cfg.Database.URL), "connect database");

  Context run_ctx = ctx.WithTimeout(kMigrateTimeout);
  // Two runs at once would race on the catalogue: the second waits here for
  // the first, then finds everything applied. The lock is the transaction's,
  // so it goes with the connection whatever happens to this process.
  db::Tx lock = TRY_CTX(LockMigrations(run_ctx, *pool), "migration failed: lock migrations");
  Status st = NewRegistry(*pool).Up(run_ctx);
  (void)lock.Rollback(run_ctx);
  TRY_CTX(st, "migration failed");
  console.Print("\n✓ All migrations completed successfully\n");
  return Ok();
}

Status RunMigrationStatus(const Context& ctx) {
  auto cfg = TRY(LoadDatabaseConfig(ctx));
  auto pool = TRY(db::OpenPool(ctx, cfg.Database.URL));
  return NewRegistry(*pool).Status(ctx);
}

Status RunDropAll(const Context& ctx, bool force, Console& console) {
  if (!force && !ConfirmDropAll(console)) {
    console.Print("Aborted.\n");
    return Ok();
  }
  auto cfg = TRY_CTX(LoadDatabaseConfig(ctx), "load config");
  auto pool = TRY_CTX(db::OpenPool(ctx, cfg.Database.URL), "connect database");

  console.Print("Dropping all tables...\n");
  TRY_CTX(migrations::DropAllTables(ctx, *pool), "drop tables failed");
  console.Print("✓ All tables dropped\n");
  return Ok();
}

Status RunReset(const Context& ctx, bool force, Console& console) {
  TRY_CTX(RunDropAll(ctx, force, console), "drop failed");
  console.Print("\nRe-running migrations...\n");
  return RunMigrate(ctx, console);
}

}  // namespace tarnhold::cli
