#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/fd.h"

namespace tarnhold {

namespace {
std::atomic<int> g_log_fd{-1};

}  // namespace

namespace log {

std::string Prefix() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Line(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  int fd = g_log_fd.load();
  (void)WriteAll(fd >= 0 ? fd : STDERR_FILENO, line);
}

void SetFdForTesting(int fd) { g_log_fd.store(fd); }

}  // namespace log

namespace out {
// stdio buffers are flushed first so prompts written through FILE* streams
// and these lines keep their order.
void Stdout(std::string_view text) {
  std::fflush(stdout);
  (void)WriteAll(STDOUT_FILENO, text);
}
void Stderr(std::string_view text) {
  std::fflush(stdout);
  std::fflush(stderr);
  (void)WriteAll(STDERR_FILENO, text);
}
}  // namespace out

}  // namespace tarnhold
