// The system monitor: every interval it samples the host collectors and
// posts one host-metrics document to the panel. A failed sample or post is
// printed and forgotten; the next tick sends fresh figures. Its lines go to
// standard output without the logger's time prefix.
//
// Thread safety: one worker task drives a SystemMonitor; it shares nothing
// but its copies of the configuration values.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/daemon_config.h"
#include "http/client.h"
#include "monitoring/collectors.h"
#include "monitoring/poster.h"

namespace tarnhold::monitoring {

struct SystemMetrics {
  std::string NodeID;
  std::chrono::system_clock::time_point Timestamp{};
  struct {
    uint64_t UptimeSeconds = 0;
    std::string UptimeHuman;
    int64_t BootTimeUnix = 0;
  } Uptime;
  struct {
    double UsagePercent = 0;
    int Cores = 0, Threads = 0;
    std::string Model;
    double FrequencyMHz = 0, TemperatureC = 0;
    std::vector<double> PerCoreUsage;
  } CPU;
  struct {
    uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0, CachedBytes = 0, BuffersBytes = 0;
    double UsagePercent = 0;
    uint64_t SwapTotalBytes = 0, SwapUsedBytes = 0;
  } Memory;
  struct {
    uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0;
    double UsagePercent = 0;
    std::vector<MountUsage> Mounts;
  } Disk;
  LoadAvg Load;
};

// The posted document: keys in the panel's order, zero-valued optional
// keys left out, "mounts" null when nothing was measured.
std::string EncodeSystemMetrics(const SystemMetrics& m);

class SystemMonitor {
 public:
  SystemMonitor(std::string node_id, std::string api_url, int interval_seconds, std::string token,
                std::shared_ptr<http::Client> client);

  // Runs until ctx ends, then returns its error.
  Status Start(const Context& ctx);
  // One sample and post; the post's error.
  Status collectAndSend();
  Status sendMetrics(const SystemMetrics& metrics);
  // One sample; collector errors print their line and leave zeros.
  SystemMetrics collect();

 private:
  std::string nodeID_;
  int interval_;
  MetricsPoster poster_;
  CPUCollector cpu_;
  DiskCollector disk_;
  LoadCollector load_;
  MemoryCollector memory_;
  UptimeCollector uptime_;
};

std::shared_ptr<SystemMonitor> NewSystemMonitor(const config::DaemonConfig& cfg,
                                                std::shared_ptr<http::Client> client = nullptr);

}  // namespace tarnhold::monitoring
