// The `create-admin` command's action: the operator's dialogue that creates
// the panel's single system administrator, or resets its password after
// checking the current one. Prompts and messages go to standard output;
// typed lines are read from standard input, passwords from the terminal on
// standard input with echo switched off.
//
// Thread safety: runs on the main thread of an operator command. While a
// password is being read, SIGINT, SIGTERM, SIGHUP and SIGQUIT restore the
// terminal's echo before the signal takes its usual course.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::cli {

// The whole dialogue. Refuses to run unless the effective user is root
// ("this command must be run with sudo or as root"), before any output.
Status RunCreateAdmin(const Context& ctx);

}  // namespace tarnhold::cli
