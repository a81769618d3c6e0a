// The `create-admin` command's action: the operator's dialogue that creates
// the panel's single system administrator, or resets its password after
// checking the current one, on the console (cli/console.h).
//
// Thread safety: runs on the main thread of an operator command.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cli/console.h"

namespace tarnhold::cli {

// The whole dialogue. Refuses to run unless the effective user is root
// ("this command must be run with sudo or as root"), before any output.
Status RunCreateAdmin(const Context& ctx, Console& console);

}  // namespace tarnhold::cli
