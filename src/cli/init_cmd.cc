/*
 * Checks the configured database in steps: load the settings, validate and show them, then connect
 * and ask for the version. The first step that fails ends the run, and its prefix tells the
 * operator how far it got.
 */
#include "cli/init_cmd.h"

#include <chrono>
#include <memory>

#include "cli/database.h"
#include "db/checker.h"
#include "db/mask.h"

namespace tarnhold::cli {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Closes the checker on every way out of RunInit.
struct CheckerCloser {
  db::Checker* checker;
  ~CheckerCloser() { checker->Close(); }
};

}  // namespace

Status RunInit(const Context& ctx, Console& console) {
  console.Print("Initializing tarnhold Agent...\n");

  auto cfg = TRY_CTX(LoadDatabaseConfig(ctx), "load config");
  TRY_CTX(cfg.Validate(), "validate config");

  console.Printf("Database type: {}\n", cfg.Database.Type);
  console.Printf("Database URL:  {}\n", db::MaskURL(cfg.Database.URL));
  console.Print("Connecting to database...\n");

  // One deadline covers both calls below: if Check takes 7 seconds, Version has 3 left.
  Context check_ctx = ctx.WithTimeout(kConnectTimeout);
  std::unique_ptr<db::Checker> checker =
      TRY_CTX(db::Factory(cfg.Database.Type, cfg.Database.URL), "database factory");
  // Declared after checker, so it is destroyed first and Close() still finds a live object.
  CheckerCloser closer{checker.get()};

  TRY_CTX(checker->Check(check_ctx), "database unreachable");
  std::string version = TRY_CTX(checker->Version(check_ctx), "database query failed");

  console.Print("✓ Database connection established successfully\n");
  console.Printf("✓ PostgreSQL version: {}\n", version);
  return Ok();
}

}  // namespace tarnhold::cli
