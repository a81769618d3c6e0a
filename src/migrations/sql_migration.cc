#include <string_view>

#include "migrations/migration.h"

namespace tarnhold::migrations {

namespace {

// An empty script is a migration that only needs to be recorded.
Status RunScript(const Context& ctx, db::Tx& tx, std::string_view script) {
  if (script.empty()) return Ok();
  return tx.ExecScript(ctx, script);
}

}  // namespace

Status SqlMigration::Up(const Context& ctx, db::Tx& tx) const {
  return RunScript(ctx, tx, def_.up);
}

Status SqlMigration::Down(const Context& ctx, db::Tx& tx) const {
  return RunScript(ctx, tx, def_.down);
}

}  // namespace tarnhold::migrations
