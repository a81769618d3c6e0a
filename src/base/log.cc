#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace tarnhold {

namespace {
std::atomic<int> g_log_fd{-1};

// Loops over short writes; a pipe write of up to PIPE_BUF bytes is atomic,
// and longer lines are still written by one call whenever the kernel allows.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}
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
  WriteAll(fd >= 0 ? fd : STDERR_FILENO, line);
}

void SetFdForTesting(int fd) { g_log_fd.store(fd); }

}  // namespace log

namespace out {
// stdio buffers are flushed first so prompts written through FILE* streams
// and these lines keep their order.
void Stdout(std::string_view text) {
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, text);
}
void Stderr(std::string_view text) {
  std::fflush(stdout);
  std::fflush(stderr);
  WriteAll(STDERR_FILENO, text);
}
}  // namespace out

}  // namespace tarnhold
