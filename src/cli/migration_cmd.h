// The actions behind the `migration` command and its subcommands `status`,
// `drop-all` and `reset`. Each reads the database keys of the configuration
// file, opens a pool that it closes on every way out, acts and returns its
// error to the entry point. Progress and prompts go to the console.
//
// Thread safety: runs on the main thread of an operator command.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/console.h"

namespace tarnhold::cli {

// The limit for one whole `migration` run, all migrations together.
inline constexpr std::chrono::seconds kMigrateTimeout{30};

// The word that confirms `drop-all` (and `reset`) when --force is not given.
inline constexpr std::string_view kDropConfirmWord = "destroy-all-data";

// `migration`: applies every pending migration of AllMigrations().
Status RunMigrate(const Context& ctx, Console& console);

// `migration status`: prints applied and available migrations.
Status RunMigrationStatus(const Context& ctx);

// `migration drop-all`: unless `force`, asks for the confirmation word first
// (anything else prints "Aborted." and succeeds without reading the
// configuration); then drops every table of schema public.
Status RunDropAll(const Context& ctx, bool force, Console& console);

// `migration reset`: drop-all (same confirmation), then `migration`.
Status RunReset(const Context& ctx, bool force, Console& console);

}  // namespace tarnhold::cli
