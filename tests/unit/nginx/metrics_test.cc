/*
 * Checks how a running nginx is recognised and measured: the pid file is parsed, the process's
 * stat line is split into fields, and the collector combines such readings into one set of
 * metrics. The parsers get fixed strings; the last test uses the live test process as a pid that
 * exists but is not nginx.
 */
#include "nginx/metrics.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace tarnhold::nginx {
namespace {

// White space around the number is allowed, but nothing else. Zero and negative values are refused
// because they name no single process, and a number too large for an int gives no pid instead of a
// wrapped one.
TEST(PidFile, AcceptsOnlyAPositiveDecimal) {
  struct Case {
    std::string_view text;
    std::optional<int> pid;
  } cases[] = {
      {"4242\n", 4242},        {"  17 \t", 17},
      {"", std::nullopt},      {"abc", std::nullopt},
      {"12 34", std::nullopt}, {"0", std::nullopt},
      {"-5", std::nullopt},    {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePidFile(c.text), c.pid) << c.text;
}

TEST(ProcStat, ReadsFieldsAfterTheCommand) {
  // comm may hold spaces and parentheses; fields count from after the last ')'.
  std::string line =
      "123 (ng (x) inx) S 1 123 123 0 -1 4194560 1 0 0 0 250 50 0 0 20 0 1 0 9876 "
      "1000 200 18446744073709551615";
  auto st = ParseProcStat(line);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 123);
  EXPECT_EQ(st->comm, "ng (x) inx");
  EXPECT_EQ(st->ppid, 1);
  // Counting the pid as field 1 and the state "S" as field 3, utime is field 14, stime 15 and
  // starttime 22. A line that ends before these is refused as a whole.
  EXPECT_EQ(st->utime, 250u);
  EXPECT_EQ(st->stime, 50u);
  EXPECT_EQ(st->starttime, 9876u);
  EXPECT_FALSE(ParseProcStat("123 (short) S 1 2").has_value());
  EXPECT_FALSE(ParseProcStat("garbage").has_value());
}

TEST(Metrics, AStalePidFileIsNotARunningNginx) {
  // Our own pid exists but is no nginx master; a pid that exists nowhere
  // neither.
  char path[] = "/tmp/nginx-pid-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string pid = std::to_string(::getpid()) + "\n";
  ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
  ::close(fd);
  EXPECT_FALSE(IsNginxMaster(::getpid()));
  EXPECT_FALSE(IsNginxMaster(0));
  ProcessRunner runner;
  MetricsCollector collector("/nonexistent/nginx-binary", "/etc/tarnhold-nginx", "", path, runner);
  NginxMetrics m = collector.CollectMetrics(Context::Background());
  ::unlink(path);
  // The pid in the file is alive, yet it must not count as running, and the other values must stay
  // zero instead of describing the test process.
  EXPECT_FALSE(m.Running);
  EXPECT_EQ(m.Status, "stopped");
  EXPECT_EQ(m.MasterPID, 0);
  EXPECT_EQ(m.WorkerProcesses, 0);
  EXPECT_EQ(m.MemoryUsage, 0u);

  // The /proc readers on a live process.
  EXPECT_GT(collector.GetProcessMemory(::getpid()), 0u);
  EXPECT_EQ(collector.GetProcessMemory(0), 0u);
  EXPECT_EQ(collector.GetUptimeSeconds(0), 0);
  // CPU use is measured between two samples, so with no earlier one there is nothing to compare
  // and the result is 0.
  EXPECT_EQ(collector.GetProcessCPU(::getpid(), {}), 0.0) << "first sample";
}

}  // namespace
}  // namespace tarnhold::nginx
