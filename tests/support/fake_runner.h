// A process runner that answers from a script, for forcing failures of
// programs that cannot fail on demand here (systemctl, a hung nginx -t).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/process.h"

namespace tarnhold {

class FakeRunner : public tarnhold::Executor {
 public:
  using Answer = std::function<Result<ProcessResult>(const ProcessOptions&)>;
  explicit FakeRunner(Answer answer) : answer_(std::move(answer)) {}

  Result<ProcessResult> Run(const Context&, const ProcessOptions& opts) override {
    std::lock_guard lock(mu_);
    calls.push_back(opts.argv);
    return answer_(opts);
  }

  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
  Answer answer_;
};

inline ProcessResult Exited(int code, std::string out = "", std::string err = "") {
  ProcessResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

}  // namespace tarnhold
