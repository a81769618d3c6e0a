// The actions behind the `migration` command and its subcommands `status`,
// `drop-all` and `reset`. Each reads the database keys of the configuration
// file, opens the shared pool, acts, closes the pool and returns its error to
// the entry point. Progress and prompts go to standard output.
//
// Thread safety: the commands run alone in the process (they open and close
// the shared pool); DropAllTables is safe wherever its Querier is.
#pragma once

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::migrations {

// The limit for one whole `migration` run, all migrations together.
inline constexpr std::chrono::seconds kMigrateTimeout{30};

// The word that confirms `drop-all` (and `reset`) when --force is not given.
inline constexpr const char* kDropConfirmWord = "destroy-all-data";

// `migration`: applies every pending migration of AllMigrations().
Status RunMigrate(const Context& ctx);

// `migration status`: prints applied and available migrations.
Status RunMigrationStatus(const Context& ctx);

// `migration drop-all`: unless `force`, asks for the confirmation word on
// `in` first (anything else prints "Aborted." and succeeds without reading
// the configuration); then drops every table of schema public.
Status RunDropAll(const Context& ctx, bool force, std::FILE* in);

// `migration reset`: drop-all (same confirmation), then `migration`.
Status RunReset(const Context& ctx, bool force, std::FILE* in);

// Drops every table of schema public (CASCADE), then schema_migrations
// wherever the search path finds it. Functions, types, extensions and other
// schemas stay.
Status DropAllTables(const Context& ctx, db::Querier& q);

}  // namespace tarnhold::migrations
