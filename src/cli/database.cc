/*
 * Loads the operator commands' settings from one fixed configuration path.
 */
#include "cli/database.h"

#include "base/paths.h"

namespace tarnhold::cli {

Result<config::Config> LoadDatabaseConfig(const Context& ctx) {
  return config::NewFileLoader(paths::kConfigFile).Load(ctx);
}

}  // namespace tarnhold::cli
