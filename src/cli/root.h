// The command tree of the executable and its entry point.
#pragma once

namespace tarnhold::cli {

// Runs the command line; returns the process exit status.
int Execute(int argc, char** argv);

}  // namespace tarnhold::cli
