// The command runner of the account tools: one program with an argument list
// (never a shell), optional standard input, standard output and standard
// error captured apart. ShellExecutor runs on the agent's process runner
// (base/process.h) and words its failures the way the panel shows them:
// "command failed: exit status 9", "command failed: signal: killed" or
// "command failed: <start error>".
//
// Thread safety: ShellExecutor keeps no state of its own; it may be used from
// any number of threads when its process runner may (the agent's may).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tarnhold::accounts::exec {

// What a command left behind.
struct Result {
  std::string Output;  // everything written to standard output
  std::string Error;   // everything written to standard error
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs with no standard input.
  virtual tarnhold::Status Run(Result& out, std::string_view name,
                               const std::vector<std::string>& args) {
    return RunWithStdin(out, "", name, args);
  }
  // `out` is filled whatever happens; the status is an error when the
  // program could not start, exited non-zero or was ended by a signal. An
  // empty input gives the program none (it reads end of file at once).
  virtual tarnhold::Status RunWithStdin(Result& out, std::string_view input, std::string_view name,
                                        const std::vector<std::string>& args) = 0;
};

class ShellExecutor : public Executor {
 public:
  // Runs programs through `runner`, which must outlive the executor (tests
  // pass one that forces a failure).
  explicit ShellExecutor(tarnhold::Executor& runner) : runner_(&runner) {}

  tarnhold::Status RunWithStdin(Result& out, std::string_view input, std::string_view name,
                                const std::vector<std::string>& args) override;

 private:
  tarnhold::Executor* runner_;
};

// The lower-case name of a signal as failure texts print it ("killed",
// "terminated", "segmentation fault"); abbreviations keep their case
// ("CPU time limit exceeded").
std::string SignalName(int sig);

}  // namespace tarnhold::accounts::exec
