// The `init` command's action: the setup check on standard output. The
// follow-up hint that points to `migration` belongs to the command tree.
//
// Thread safety: runs on the main thread of an operator command.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::cli {

// Runs the setup check; its error is returned unchanged.
Status RunInit(const Context& ctx);

}  // namespace tarnhold::cli
