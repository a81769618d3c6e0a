// The migration registry: applies, in list order, each migration that the
// database has not yet recorded in `schema_migrations`, each in its own
// transaction, and reports what is applied and what is available.
//
// Progress lines go to the FILE* given at construction (standard output for
// the commands); every line is flushed as it is written so it interleaves
// correctly with other writers of the same descriptor.
//
// Thread safety: a Registry is used by one task at a time; it takes no lock
// against a second run on the same database.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "migrations/migration.h"

namespace tarnhold::migrations {

// One row of `schema_migrations`.
struct Record {
  std::string ID;                                   // column id
  std::chrono::system_clock::time_point AppliedAt;  // column applied_at (UTC)
};

class Registry {
 public:
  Registry(db::Pool& pool, std::vector<std::unique_ptr<Migration>> migrations, std::FILE* out);

  // Applies every pending migration in list order; the first failure ends
  // the run, leaving earlier ones committed and the failing one undone.
  ::tarnhold::Status Up(const Context& ctx);
  // Prints the recorded migrations (oldest first) and the whole list.
  ::tarnhold::Status Status(const Context& ctx);

  // Creates `schema_migrations` when it does not exist.
  ::tarnhold::Status ensureMigrationTable(const Context& ctx);
  // True when `schema_migrations` records the id.
  Result<bool> isApplied(const Context& ctx, const std::string& id);

  const std::vector<std::unique_ptr<Migration>>& migrations() const { return migrations_; }

 private:
  ::tarnhold::Status apply(const Context& ctx, const Migration& m);
  void print(const std::string& text);

  db::Pool& pool_;
  std::vector<std::unique_ptr<Migration>> migrations_;
  std::FILE* out_;
};

Registry NewRegistry(db::Pool& pool, std::vector<std::unique_ptr<Migration>> migrations,
                     std::FILE* out);

}  // namespace tarnhold::migrations
