/*
 * Applies a list of migrations in order and reports progress to a C stream. Up ensures that the
 * schema_migrations table exists, asks isApplied about each id and passes the missing ones to
 * apply. It stops at the first failure, but earlier migrations stay committed, so the next run
 * skips them and resumes at the one that failed. Status prints the recorded ids, then the supplied
 * list, and runs no migration.
 */
#include "migrations/registry.h"

#include <fmt/core.h>

#include <utility>

#include "base/format.h"

namespace tarnhold::migrations {

namespace {

constexpr const char* kCreateMigrationTable = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    id VARCHAR(255) PRIMARY KEY,
    applied_at TIMESTAMP NOT NULL DEFAULT NOW()
))sql";

// id is the primary key, so the count is 0 or 1.
constexpr const char* kCountApplied = "SELECT COUNT(*) FROM schema_migrations WHERE id = $1";
constexpr const char* kRecordApplied =
    "INSERT INTO schema_migrations (id, applied_at) VALUES ($1, $2)";
constexpr const char* kListApplied =
    "SELECT id, applied_at FROM schema_migrations ORDER BY applied_at ASC";

}  // namespace

Registry::Registry(db::Pool& pool, std::vector<std::unique_ptr<Migration>> migrations,
                   std::FILE* out)
    : pool_(pool), migrations_(std::move(migrations)), out_(out) {}

Registry NewRegistry(db::Pool& pool, std::vector<std::unique_ptr<Migration>> migrations,
                     std::FILE* out) {
  return Registry(pool, std::move(migrations), out);
}

void Registry::print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushing makes the [RUN] line visible while its script is still executing.
  std::fflush(out_);
}

::tarnhold::Status Registry::ensureMigrationTable(const Context& ctx) {
  TRY(pool_.Exec(ctx, kCreateMigrationTable));
  return Ok();
}

Result<bool> Registry::isApplied(const Context& ctx, const std::string& id) {
  db::Rows rows = TRY(pool_.Query(ctx, kCountApplied, {db::Text(id)}));
  // COUNT without GROUP BY returns one row even when nothing matches, so an empty result is an
  // error and not "not applied".
  if (rows.empty()) return Fail(Error("count query returned no row", Code::kInternal));
  int64_t count = TRY(rows.GetInt(0, 0));
  return count > 0;
}

::tarnhold::Status Registry::Up(const Context& ctx) {
  TRY_CTX(ensureMigrationTable(ctx), "create migration table");
  for (const auto& m : migrations_) {
    const std::string id = m->ID();
    bool applied = TRY_CTX(isApplied(ctx, id), "check {}", id);
    if (applied) {
      print(fmt::format("  [SKIP] {} - already applied\n", id));
      continue;
    }
    TRY(apply(ctx, *m));
    print(fmt::format("  [OK]   {} applied successfully\n", id));
  }
  return Ok();
}

// Runs one migration and records it in the same transaction, so a failure
// leaves neither its changes nor its record behind.
::tarnhold::Status Registry::apply(const Context& ctx, const Migration& m) {
  const std::string id = m.ID();
  db::Tx tx = TRY_CTX(pool_.Begin(ctx), "begin tx for {}", id);
  print(fmt::format("  [RUN]  {} - {}\n", id, m.Description()));
  // The rollback result is discarded so that the caller gets the script's own error.
  if (auto st = m.Up(ctx, tx); !st) {
    (void)tx.Rollback(ctx);
    return Fail(Wrapf(st.error(), "up {}", id));
  }
  // applied_at comes from this process's clock, not from the column default, and Status sorts by
  // it.
  auto recorded =
      tx.Exec(ctx, kRecordApplied, {db::Text(id), db::Time(std::chrono::system_clock::now())});
  if (!recorded) {
    (void)tx.Rollback(ctx);
    return Fail(Wrapf(recorded.error(), "record {}", id));
  }
  TRY_CTX(tx.Commit(ctx), "commit {}", id);
  return Ok();
}

::tarnhold::Status Registry::Status(const Context& ctx) {
  // Creating the table first lets a fresh database show an empty list instead of failing the
  // query.
  TRY(ensureMigrationTable(ctx));
  db::Rows rows = TRY(pool_.Query(ctx, kListApplied));
  print("Applied migrations:\n");
  for (int i = 0; i < rows.size(); ++i) {
    Record rec;
    rec.ID = std::string(rows.Get(i, 0));
    rec.AppliedAt = TRY(rows.GetTime(i, 1));
    print(fmt::format("  ✓ {} ({})\n", rec.ID, FormatRFC3339(rec.AppliedAt)));
  }
  print("\nAvailable migrations:\n");
  for (const auto& m : migrations_) {
    print(fmt::format("  • {} - {}\n", m->ID(), m->Description()));
  }
  return Ok();
}

}  // namespace tarnhold::migrations
