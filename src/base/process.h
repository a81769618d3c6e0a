// The one way the agent runs external programs: an argument vector (never a
// shell), optional standard input, standard output and error captured
// separately or together, the exit status or the signal reported. The child
// gets a clean signal state, no descriptors beyond 0-2, and a process group of
// its own, so a context that ends kills the whole group.
//
// Thread safety: Run may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold {

struct ProcessOptions {
  std::vector<std::string> argv;          // argv[0] is looked up in PATH
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  std::vector<std::string> extra_env;     // "KEY=VALUE" added to the inherited environment
  std::string cwd;                        // empty: inherit
  bool merge_output = false;              // stderr joins stdout
  // Kill the process group when the context ends (otherwise the program runs
  // to completion whatever the context says).
  bool kill_on_cancel = true;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the terminating signal, 0 when it exited
  std::string out;
  std::string err;
  bool Success() const { return signal == 0 && exit_code == 0; }
  // "exit status 5" or "signal: killed", for error texts.
  std::string Describe() const;
};

// The seam for tests that need to force a failure of a program.
class Executor {
 public:
  virtual ~Executor() = default;
  // An error only when the program could not be started or was cut short by
  // the context; a non-zero exit is a result, not an error.
  virtual Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts) = 0;
};

class ProcessRunner : public Executor {
 public:
  Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts) override;
};

// Convenience over a process-wide ProcessRunner.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts);

}  // namespace tarnhold
