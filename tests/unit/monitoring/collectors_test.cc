/*
 * Feeds short texts in the layout of the kernel's proc files, and hand-made counter samples, to
 * the collectors' parsers and derivations and compares the results. The parsers take a string and
 * return values, so odd input can be tried without touching the host; only the core count and the
 * disk usage come from the real machine. CPUCollector is the one with memory: each sample is
 * judged against the stored one, so the order of its calls matters.
 */
#include "monitoring/collectors.h"

#include <gtest/gtest.h>

namespace tarnhold::monitoring {
namespace {

CPUStat Stat(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0) {
  CPUStat s;
  s.User = user;
  s.System = system;
  s.Idle = idle;
  s.IOWait = iowait;
  return s;
}

TEST(CPUStat, TakesTheAggregateLineAndToleratesBadFields) {
  // "cpu0" is a single processor and must not pass for the aggregate, and the first "cpu" line
  // wins over the later one. The columns are user, nice, system and idle; counters missing after
  // the fourth stay 0.
  auto s = ParseCPUStat("intr 5\ncpu0 9 9 9 9\ncpu  10 x 30 40\ncpu 1 1 1 1\n");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->User, 10u);
  EXPECT_EQ(s->Nice, 0u);  // "x" counts as 0
  EXPECT_EQ(s->Idle, 40u);
  EXPECT_EQ(s->IOWait, 0u);
  EXPECT_EQ(s->Guest, 0u);

  auto full = ParseCPUStat("cpu 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->Steal, 8u);
  EXPECT_EQ(full->Guest, 9u);

  EXPECT_EQ(ParseCPUStat("cpu0 1 2 3 4\n").error().Message(), "cpu line not found");
  // The line is found but has three counters; four are the minimum, as the idle column is the
  // fourth.
  EXPECT_EQ(ParseCPUStat("cpu 1 2 3\n").error().Message(), "invalid cpu stat");
  EXPECT_EQ(ParseCPUStat("").error().Message(), "cpu line not found");
}

TEST(CPUCollector, UsageIsSignedClampedAndRestartsOnBackwardsCounters) {
  CPUCollector c;
  EXPECT_EQ(c.usageFrom(Stat(100, 100, 800)), 0);  // first call
  EXPECT_EQ(c.usageFrom(Stat(100, 100, 800)), 0);  // no change: stored ones kept
  // The total goes from 1000 to 1200 and idle from 800 to 900, so 100 of the 200 new ticks were
  // busy: 50%.
  EXPECT_DOUBLE_EQ(c.usageFrom(Stat(150, 150, 900)), 50);
  // The total fell (idle went back): the comparison restarts with 0.
  EXPECT_EQ(c.usageFrom(Stat(150, 150, 890)), 0);
  // Shows that the backwards sample became the new baseline: from its total of 1190 to 1290 with
  // idle unchanged, all 100 new ticks are busy.
  EXPECT_DOUBLE_EQ(c.usageFrom(Stat(250, 150, 890)), 100);
  // The aggregate shrank (a CPU went offline): 0, never a huge figure.
  EXPECT_EQ(c.usageFrom(Stat(10, 10, 10)), 0);
  EXPECT_DOUBLE_EQ(c.usageFrom(Stat(20, 10, 10)), 100);

  struct Case {
    CPUStat before, after;
    double want;
  };
  // Idle time is idle plus iowait, and its change can be negative. First case: total +50, idle
  // +100, which works out at -100% and is clamped to 0. Second: total +50, idle -100, so 300%
  // becomes 100. Third: total +60, idle +30, giving 50. Unsigned differences would wrap in the
  // second case.
  const Case cases[] = {
      // idle rose by more than the total: clamped to an idle CPU.
      {Stat(100, 0, 100, 0), Stat(50, 0, 200, 0), 0},
      // iowait fell by more than the total rose: clamped to a busy CPU.
      {Stat(0, 0, 100, 100), Stat(150, 0, 100, 0), 100},
      {Stat(0, 0, 100, 50), Stat(30, 0, 120, 60), 50},
  };
  for (const auto& k : cases) {
    // A new collector for each case, since the first call only stores the baseline.
    CPUCollector d;
    (void)d.usageFrom(k.before);
    EXPECT_DOUBLE_EQ(d.usageFrom(k.after), k.want);
  }
  EXPECT_GT(c.GetCores(), 0);
}

TEST(CPUInfo, ModelAndFrequency) {
  std::string info =
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R)  CPU @ 2.20GHz  \ncpu MHz\t\t: 2199.998\n"
      "model name\t: second\n";
  // The first model name wins; outer blanks are trimmed while the double space inside stays.
  EXPECT_EQ(ParseCPUModel(info), "Intel(R) Xeon(R)  CPU @ 2.20GHz");
  EXPECT_EQ(ParseCPUModel("processor: 0\nmodel name:\n"), std::nullopt);
  EXPECT_DOUBLE_EQ(*ParseCPUFrequency(info), 2199.998);
  // Digits and dots that form no valid number still count as a found field and give 0, whereas a
  // value without digits is an error.
  EXPECT_EQ(*ParseCPUFrequency("cpu MHz : 1.2.3\n"), 0);  // malformed number
  EXPECT_EQ(ParseCPUFrequency("cpu MHz : fast\n").error().Message(), "frequency not found");
}

TEST(Temperature, MillidegreesAndPlainDegrees) {
  EXPECT_EQ(ParseTemperature("45000\n"), 45);
  EXPECT_EQ(ParseTemperature(" 45 "), 45);
  // 1000 is still taken as plain degrees, while 45000 above is divided by 1000.
  EXPECT_EQ(ParseTemperature("1000"), 1000);
  EXPECT_EQ(ParseTemperature("hot"), std::nullopt);
  EXPECT_EQ(ParseTemperature(""), std::nullopt);
}

TEST(Mounts, FiltersLabelsAndDecodesEscapes) {
  // Pairs of near misses: "/snap" and paths below it are dropped, but "/snapdata" only shares the
  // prefix and stays. Overlay and mqueue mounts are kept although tmpfs, cgroup2 and autofs are
  // not. A line with too few fields is skipped without an error.
  std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "# comment\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "/dev/loop4 /snap squashfs ro 0 0\n"
      "/dev/sdc1 /snapdata ext4 rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "mqueue /dev/mqueue mqueue rw 0 0\n"
      "systemd-1 /proc/sys/fs/binfmt_misc autofs rw 0 0\n"
      "/dev/sdb1 /boot/efi vfat rw 0 0\n"
      "/dev/sdd1 /srv/my\\040disk ext4 rw 0 0\n"
      "two fields\n";
  auto mounts = ParseMounts(table);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : mounts) got.emplace_back(m.MountPoint, m.Label);
  // In table order. A label is the mount point without its leading slash and with the other
  // slashes turned into underscores; "/" alone becomes "root". The octal escape \040 is a space
  // and is decoded in both the mount point and the label.
  std::vector<std::pair<std::string, std::string>> want = {
      {"/", "root"},
      {"/snapdata", "snapdata"},
      {"/var/lib/docker/x", "var_lib_docker_x"},
      {"/dev/mqueue", "dev_mqueue"},
      {"/srv/my disk", "srv_my disk"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(mounts[0].Device, "/dev/sda1");
  EXPECT_EQ(mounts[0].FSType, "ext4");
}

TEST(DiskUsage, StatfsOfARealMountAndAFailure) {
  auto u = getDiskUsage("/");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_GT(u->Total, 0u);
  // Nothing may be left over, so blocks reserved for root have to fall into one of the two
  // figures.
  EXPECT_EQ(u->Used + u->Free, u->Total);
  EXPECT_FALSE(getDiskUsage("/no/such/mount").has_value());
}

TEST(LoadMemoryUptime, ParseAndDerive) {
  auto l = ParseLoadAvg("0.52 1.5 x 2/300 4000\n");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Load1, 0.52);
  EXPECT_EQ(l->Load5, 1.5);
  EXPECT_EQ(l->Load15, 0);
  EXPECT_EQ(ParseLoadAvg("1 2").error().Message(), "invalid loadavg format");

  MemInfo mi = ParseMemInfo(
      "MemTotal:  1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nBuffers: 10 kB\n"
      "Cached: 20 kB\nSReclaimable: 5 kB\nSwapTotal: 64 kB\nSwapFree: 16 kB\nbad\nShmem: x kB\n");
  auto m = MemoryMetricsFrom(mi);
  // Used is total minus available, 1000 - 250 = 750 kB, with a kB being 1024 bytes. Cached
  // includes reclaimable slab, 20 + 5 = 25, and used swap is 64 - 16 = 48. The malformed lines at
  // the end change nothing.
  EXPECT_EQ(m.Used, 750u * 1024);
  EXPECT_EQ(m.Available, 250u * 1024);
  EXPECT_EQ(m.Cached, 25u * 1024);
  EXPECT_EQ(m.Buffers, 10u * 1024);
  EXPECT_EQ(m.SwapUsed, 48u * 1024);
  EXPECT_DOUBLE_EQ(m.UsagePercent, 75);
  // Without MemAvailable, used equals total.
  auto no_avail = MemoryMetricsFrom(ParseMemInfo("MemTotal: 8 kB\n"));
  EXPECT_DOUBLE_EQ(no_avail.UsagePercent, 100);
  // With a total of 0 the percentage must be 0, not the NaN of 0 / 0.
  EXPECT_EQ(MemoryMetricsFrom(ParseMemInfo("")).UsagePercent, 0);

  struct Case {
    std::string text;
    uint64_t seconds;
    std::string human;
  };
  // 93784 = 86400 + 2 * 3600 + 3 * 60 + 4; the 4 seconds are not shown. Fractions are cut off, not
  // rounded, so 59.99 gives 59.
  for (const auto& c : std::vector<Case>{{"93784.5 10.0\n", 93784, "1d 2h 3m"},
                                         {"59.99", 59, "0d 0h 0m"},
                                         {"3600 1", 3600, "0d 1h 0m"}}) {
    auto u = ParseUptime(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->first, c.seconds);
    EXPECT_EQ(u->second, c.human);
  }
  EXPECT_EQ(ParseUptime(" \n").error().Message(), "invalid uptime format");
  EXPECT_FALSE(ParseUptime("abc 1").has_value());
}

}  // namespace
}  // namespace tarnhold::monitoring
