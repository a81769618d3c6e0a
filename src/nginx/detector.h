// Finding the nginx executable and reading how it was built.
//
// `Detector` fills a control description (`control::NginxRuntime`) with the
// first executable of a search list; `Parser` runs `nginx -V` and turns the
// build report into a `VersionInfo`. `ParseBuildReport` and
// `ReadPidDirective` are the pure parsers behind them, usable on any text
// (they are fuzzed).
//
// Programs run through the process runner with a time limit (`nginx -V`:
// 60 s); on expiry the process group is killed and the error reads
// "nginx -V timed out after 1m0s".
//
// Thread safety: Detector mutates the description it was given and belongs
// to one caller; Parser and the free functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tarnhold::nginx {

inline constexpr std::chrono::seconds kNginxCommandTimeout{60};
inline constexpr std::chrono::seconds kSystemctlTimeout{120};
inline constexpr std::chrono::seconds kProbeTimeout{10};

// Runs a program with a time limit below ctx. A run cut short by the limit
// fails with "<what> timed out after <limit>"; other start failures come back
// as the runner reports them.
Result<ProcessResult> RunWithLimit(tarnhold::Executor& runner, const Context& ctx,
                                   ProcessOptions opts, std::string_view what,
                                   std::chrono::nanoseconds limit);

namespace control {

// The control description of one nginx installation (distinct from the
// database record `nginx::NginxRuntime`, from which it is built).
struct NginxRuntime {
  std::string BinaryPath;
  std::string ConfigPath;
  std::string RuntimePath;
  std::string ModulesPath;
  std::string ServiceName;
  bool Installed = false;
  bool Running = false;
  int ProcessID = 0;
  std::string Version;
  std::string CompileFlags;
};

// A fresh description with the agent's own directories and unit filled in.
NginxRuntime DefaultRuntime();

}  // namespace control

// The standard search list, best first.
const std::vector<std::string>& StandardSearchPaths();

class Detector {
 public:
  explicit Detector(control::NginxRuntime& runtime) : runtime_(&runtime) {}

  // The first executable (not a directory) of the standard search list.
  // Fails with "nginx not found in any standard path", leaving the
  // description as it was.
  Result<control::NginxRuntime> Detect();
  // The given paths (environment references expanded, cleaned lexically)
  // first, then the standard list; "nginx not found in provided paths".
  Result<control::NginxRuntime> DetectWithCustomPaths(const std::vector<std::string>& paths);

 private:
  control::NginxRuntime* runtime_;
};

struct VersionInfo {
  std::string Version;
  std::string BuildTime;
  std::string Compiler;
  std::vector<std::string> CompileFlags;
  std::vector<std::string> Modules;
  std::string OpenSSLVersion;
  std::string PcreVersion;
  std::string ZlibVersion;
  std::string RawOutput;
};

// Parses the text `nginx -V` writes on standard error.
VersionInfo ParseBuildReport(std::string_view text);

// The configure arguments split on spaces outside quotes; a single or a
// double quote flips the one in-quotes flag and stays in the token.
std::vector<std::string> SplitConfigureArguments(std::string_view args);

class Parser {
 public:
  Parser(std::string binary_path, tarnhold::Executor& runner)
      : binaryPath_(std::move(binary_path)), runner_(&runner) {}

  // Runs `<binary> -V` and parses what it wrote. The report is returned
  // even when the run failed; the run's error then comes in `error`.
  struct Outcome {
    VersionInfo info;
    std::optional<Error> error;
  };
  Outcome ParseFullVersion(const Context& ctx) const;

  const std::string& binaryPath() const { return binaryPath_; }

 private:
  std::string binaryPath_;
  tarnhold::Executor* runner_;
};

// The value of the top-level `pid` directive of an nginx configuration
// text (outside every block; comments and quotes honoured), or nullopt.
std::optional<std::string> ReadPidDirective(std::string_view conf);

// The lines of a text, split at '\n' (a final line without one included).
std::vector<std::string_view> SplitLines(std::string_view text);

// Lexical clean of a path: repeated separators collapsed, "." and ".."
// resolved, no trailing separator.
std::string CleanPath(std::string_view path);
// $NAME and ${NAME} replaced by the variable's value (empty when unset).
std::string ExpandEnv(std::string_view s);

}  // namespace tarnhold::nginx
