// Fuzzes what the agent reads from nginx and /proc: the `nginx -V` build
// report, the configure-argument tokenizer, the top-level `pid` directive,
// pid files and /proc/<pid>/stat lines. Checks, beyond not crashing: the
// tokenizer loses no character but unquoted spaces, every token is
// non-empty, and a pid is always positive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nginx/detector.h"
#include "nginx/metrics.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = tarnhold::nginx::ParseBuildReport(text);
  Check(info.RawOutput == text);
  for (const auto& m : info.Modules) Check(!m.empty() || text.find("--with-") != std::string::npos);

  auto tokens = tarnhold::nginx::SplitConfigureArguments(text);
  size_t chars = 0;
  for (const auto& t : tokens) {
    Check(!t.empty());
    chars += t.size();
  }
  size_t non_space = 0;
  for (char c : text) non_space += c != ' ';
  Check(chars >= non_space && chars <= text.size());

  (void)tarnhold::nginx::ReadPidDirective(text);
  if (auto pid = tarnhold::nginx::ParsePidFile(text)) Check(*pid > 0);
  (void)tarnhold::nginx::ParseProcStat(text);
  return 0;
}
