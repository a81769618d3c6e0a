// The nginx runtime metrics worker: at start and then every interval it has
// the runtime initialiser take a fresh process sample of nginx (which
// stores the sample and the row's process columns), reads the row and the
// newest sample back and posts a small summary to the panel. On a host
// without nginx it does nothing. Its lines go to standard output without
// the logger's time prefix.
//
// Thread safety: one worker task drives it; the repository and initialiser
// are its own, over the shared pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "config/daemon_config.h"
#include "db/pool.h"
#include "http/client.h"
#include "monitoring/poster.h"
#include "nginx/initializer.h"
#include "nginx/runtime.h"

namespace tarnhold::monitoring {

struct nginxRuntimeMetricsPayload {
  std::string RuntimeID, NodeID, Status;
  int64_t ActiveConnections = 0;
  double CPUPercent = 0;
  int64_t MemoryBytes = 0;
  int64_t MasterPID = 0;
  int32_t WorkerCount = 0;
  std::chrono::system_clock::time_point CollectedAt{};
};

std::string EncodeNginxRuntimePayload(const nginxRuntimeMetricsPayload& p);

class NginxRuntimeWorker {
 public:
  NginxRuntimeWorker(db::Pool& pool, std::string node_id, std::string api_url, int interval_seconds,
                     std::string token, tarnhold::Executor& runner,
                     std::shared_ptr<http::Client> client = nullptr);

  // Runs until ctx ends, then returns its error.
  Status Start(const Context& ctx);
  Status collectAndPublish(const Context& ctx);
  Status postMetrics(const nginxRuntimeMetricsPayload& payload);

 private:
  std::string nodeID_;
  int interval_;
  MetricsPoster poster_;
  nginx::NginxInitializer initializer_;
  nginx::NginxRuntimeRepository repository_;
};

std::shared_ptr<NginxRuntimeWorker> NewNginxRuntimeWorker(
    db::Pool& pool, const config::DaemonConfig& cfg, tarnhold::Executor& runner,
    std::shared_ptr<http::Client> client = nullptr);

}  // namespace tarnhold::monitoring
