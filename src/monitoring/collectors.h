// Host metric collectors over the kernel's text interfaces under /proc and
// /sys. Every call opens and reads its file anew, so a swapped file is seen
// at the next call. Fields that do not parse count as 0; only missing data
// is an error. The Parse* functions are the pure halves of the readers.
//
// Thread safety: only the CPU collector keeps state (its previous counters)
// and it is not locked: each collector belongs to one worker task. The
// other collectors and the Parse* functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnhold::monitoring {

struct CPUStat {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, IOWait = 0, IRQ = 0, SoftIRQ = 0, Steal = 0,
           Guest = 0;
};

struct DiskUsage {
  uint64_t Total = 0, Used = 0, Free = 0;
};

struct MountInfo {
  std::string Device, MountPoint, FSType, Label;
};

struct MountUsage {
  std::string Label, Device;
  uint64_t Total = 0, Used = 0, Free = 0;
  std::string Type;
  double UsagePercent = 0;
};

struct LoadAvg {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

struct MemInfo {
  uint64_t Total = 0, Free = 0, Available = 0, Buffers = 0, Cached = 0, SReclaimable = 0, Shmem = 0,
           SwapTotal = 0, SwapFree = 0;
};

// The aggregate "cpu " line of /proc/stat text.
Result<CPUStat> ParseCPUStat(std::string_view text);
// The "model name" of /proc/cpuinfo text, trimmed; nullopt when absent.
std::optional<std::string> ParseCPUModel(std::string_view text);
// The first "cpu MHz" value of /proc/cpuinfo text.
Result<double> ParseCPUFrequency(std::string_view text);
// The accepted mounts of /proc/mounts text, octal escapes decoded.
std::vector<MountInfo> ParseMounts(std::string_view text);
Result<LoadAvg> ParseLoadAvg(std::string_view text);
MemInfo ParseMemInfo(std::string_view text);
// Seconds and the "%dd %dh %dm" form of /proc/uptime text.
Result<std::pair<uint64_t, std::string>> ParseUptime(std::string_view text);
// A thermal zone's content in degrees Celsius (millidegrees above 1000).
std::optional<double> ParseTemperature(std::string_view text);

class CPUCollector {
 public:
  CPUCollector();

  // Busy share of the CPU time since the previous successful call, 0..100.
  // Counters that went backwards (a CPU taken offline, a counter that
  // decreased) restart the comparison and give 0.
  Result<double> GetUsagePercent();
  // The same over counters handed in (the reading half is readStat).
  double usageFrom(const CPUStat& now);

  std::string GetModel() const;
  int GetCores() const { return cores_; }
  Result<double> GetFrequencyMHz() const;
  Result<double> GetTemperature() const;

 private:
  std::optional<CPUStat> prevStat_;
  std::chrono::steady_clock::time_point prevTime_{};
  int cores_;
};

CPUCollector NewCPUCollector();

class DiskCollector {
 public:
  Result<std::vector<MountInfo>> GetMounts() const;
  // Used bytes, total bytes and the measured mounts in mount-table order.
  struct Metrics {
    uint64_t Used = 0, Total = 0;
    std::vector<MountUsage> Mounts;
  };
  Result<Metrics> GetMetrics() const;
};

// statfs of a mount point; blocks reserved for the superuser count as used.
Result<DiskUsage> getDiskUsage(const std::string& mount_point);

class LoadCollector {
 public:
  Result<LoadAvg> GetLoadAvg() const;
};

class MemoryCollector {
 public:
  Result<MemInfo> ReadMemInfo() const;
  struct Metrics {
    uint64_t Used = 0, Available = 0, Cached = 0, Buffers = 0, SwapUsed = 0, SwapTotal = 0;
    double UsagePercent = 0;
  };
  Result<Metrics> GetMetrics() const;
};
MemoryCollector::Metrics MemoryMetricsFrom(const MemInfo& m);

class UptimeCollector {
 public:
  struct Uptime {
    uint64_t Seconds = 0;
    std::string Human;
    int64_t BootTimeUnix = 0;
  };
  Result<Uptime> GetUptime() const;
};

}  // namespace tarnhold::monitoring
