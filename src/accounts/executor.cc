#include "accounts/executor.h"

#include <cctype>
#include <cstring>

namespace tarnhold::accounts::exec {

std::string SignalName(int sig) {
  const char* text = strsignal(sig);
  if (!text || !*text) return "signal " + std::to_string(sig);
  std::string name(text);
  // "Killed" becomes "killed"; "CPU time ..." and "I/O possible" stay.
  if (name.size() > 1 && std::isupper(static_cast<unsigned char>(name[0])) &&
      std::islower(static_cast<unsigned char>(name[1]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return name;
}

tarnhold::Status ShellExecutor::RunWithStdin(Result& out, std::string_view input,
                                             std::string_view name,
                                             const std::vector<std::string>& args) {
  out = Result{};
  ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.emplace_back(name);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (!input.empty()) opts.stdin_data = std::string(input);
  // Account commands run to completion: there is no time limit to cut them
  // short, and half a useradd is worse than a slow one.
  opts.kill_on_cancel = false;
  auto res = runner_->Run(Context::Background(), opts);
  if (!res) return Fail(Wrap(res.error(), "command failed"));
  out.Output = std::move(res->out);
  out.Error = std::move(res->err);
  if (res->signal != 0) {
    return Fail(Wrap(Error("signal: " + SignalName(res->signal)), "command failed"));
  }
  if (res->exit_code != 0) {
    return Fail(Wrap(Error("exit status " + std::to_string(res->exit_code)), "command failed"));
  }
  return Ok();
}

}  // namespace tarnhold::accounts::exec
