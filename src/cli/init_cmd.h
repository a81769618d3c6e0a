// The `init` command's action: the setup check. Reads the database keys of
// the configuration file, shows the type and the URL with its password
// hidden, connects through the database checker and reports the server's
// version. It changes nothing, neither in the database nor on disk. The
// follow-up hint that points to `migration` belongs to the command tree.
//
// Thread safety: runs on the main thread of an operator command.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cli/console.h"

namespace tarnhold::cli {

// Errors: "load config: ...", "validate config: ...", "database factory:
// ...", "database unreachable: ...", "database query failed: ...". The
// connection is tried for at most 10 seconds of ctx.
Status RunInit(const Context& ctx, Console& console);

}  // namespace tarnhold::cli
