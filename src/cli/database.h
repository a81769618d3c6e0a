// The operator commands' database settings: DATABASE_TYPE and DATABASE_URL
// of the configuration file, read in this one place. The commands open
// their pool with db::OpenPool, which closes it when its owner goes away.
//
// Thread safety: reads a file; safe anywhere.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/file_loader.h"

namespace tarnhold::cli {

// Reads the database keys of the configuration file (base/paths.h). Errors
// come back unchanged ("open <path>: <cause>"); the command words its own
// context around them.
Result<config::Config> LoadDatabaseConfig(const Context& ctx);

}  // namespace tarnhold::cli
