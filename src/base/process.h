// The one way the agent runs external programs: an argument vector (never a
// shell), optional standard input, standard output and error captured
// separately or together, the exit status or the signal reported. The child
// gets a clean environment (PATH, LANG, HOME and what the caller adds: never
// the agent's own secrets), a clean signal state, no descriptors beyond 0-2,
// and a process group of its own, so a context that ends kills the whole
// group. Long-running programs can stream their output line by line; what is
// kept in memory is capped.
//
// Thread safety: Run may be called from any number of threads at once. The
// on_line callback runs on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold {

struct ProcessOptions {
  std::vector<std::string> argv;          // argv[0] is looked up in PATH
  std::optional<std::string> stdin_data;  // nullopt: /dev/null
  // "KEY=VALUE" added to the clean environment (replacing PATH, LANG or HOME
  // when it names them).
  std::vector<std::string> extra_env;
  std::string cwd;            // empty: inherit
  bool merge_output = false;  // stderr joins stdout
  // Kill the process group when the context ends (otherwise the program runs
  // to completion whatever the context says).
  bool kill_on_cancel = true;
  // Called for each line of stdout (of the merged stream with merge_output)
  // as it arrives, without its newline; a last line without one is passed at
  // the end, and a line longer than max_output is passed in pieces. The text
  // is still captured.
  std::function<void(std::string_view line)> on_line;
  // Bytes kept per stream; the rest is read and dropped (so the child never
  // blocks on a full pipe) and ProcessResult::truncated is set.
  size_t max_output = 16 << 20;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the terminating signal, 0 when it exited
  std::string out;
  std::string err;
  bool truncated = false;  // out or err was cut at max_output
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

}  // namespace tarnhold
