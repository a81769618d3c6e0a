/*
 * Posts one nginx summary per pass, read from the database and not straight from the measurement.
 * Start runs collectAndPublish once and then on each tick; that method has the initializer refresh
 * the stored figures, reads the row and newest sample back into a payload, and hands it to
 * postMetrics for encoding and sending. The refresh must come before both reads, or the payload
 * would carry the previous pass's values. A failed pass is logged and counted, and the loop goes
 * on.
 */
#include "monitoring/nginx_runtime_worker.h"

#include "base/format.h"
#include "base/log.h"
#include "daemon/ticker.h"
#include "db/mask.h"
#include "metrics/metrics.h"
#include "monitoring/json.h"

namespace tarnhold::monitoring {

namespace {

constexpr std::chrono::seconds kPostTimeout{15};
// One budget for the whole refresh: the metrics update and the two reads after it share this
// deadline, so a slow update leaves the reads less time.
constexpr std::chrono::seconds kRefreshTimeout{45};

}  // namespace

std::string EncodeNginxRuntimePayload(const nginxRuntimeMetricsPayload& p) {
  return Compact(Json{{"runtime_id", p.RuntimeID},
                      {"node_id", p.NodeID},
                      {"status", p.Status},
                      {"active_connections", p.ActiveConnections},
                      {"cpu_percent", Number(p.CPUPercent)},
                      {"memory_bytes", p.MemoryBytes},
                      {"master_pid", p.MasterPID},
                      {"worker_count", p.WorkerCount},
                      {"collected_at", FormatRFC3339Nano(p.CollectedAt)}});
}

// node_id is copied into each member and never moved, because the poster, the initializer and the
// repository are all built from it after nodeID_. A null client is replaced by a fresh one.
NginxRuntimeWorker::NginxRuntimeWorker(db::Pool& pool, std::string node_id, std::string api_url,
                                       int interval_seconds, std::string token,
                                       tarnhold::Executor& runner,
                                       std::shared_ptr<http::Client> client)
    : nodeID_(node_id),
      interval_(interval_seconds),
      poster_(client ? std::move(client) : NewHttpClient(), std::move(api_url), std::move(token),
              node_id, kPostTimeout),
      initializer_(pool, node_id, runner),
      repository_(pool, node_id) {}

std::shared_ptr<NginxRuntimeWorker> NewNginxRuntimeWorker(db::Pool& pool,
                                                          const config::DaemonConfig& cfg,
                                                          tarnhold::Executor& runner,
                                                          std::shared_ptr<http::Client> client) {
  return std::make_shared<NginxRuntimeWorker>(pool, cfg.NodeID, cfg.NginxRuntimeAPIURL,
                                              cfg.NginxRuntimeInterval, cfg.AgentToken, runner,
                                              std::move(client));
}

Status NginxRuntimeWorker::Start(const Context& ctx) {
  out::Printf("[NginxRuntime] Started node={} interval={}s api={}\n", nodeID_, interval_,
              db::MaskURL(poster_.url()));
  if (auto st = collectAndPublish(ctx); !st) {
    out::Printf("[NginxRuntime] initial collect error: {}\n", st.error().Message());
    metrics::WorkerPass("nginx_runtime", false);
  } else {
    metrics::WorkerPass("nginx_runtime", true);
  }
  daemon::RunTicker(ctx, std::chrono::seconds(interval_), false, [this](const Context& c) {
    auto st = collectAndPublish(c);
    // A pass cut short by shutdown is neither counted nor logged, as its error would only reflect
    // the cancellation.
    if (!c.Done()) metrics::WorkerPass("nginx_runtime", st.has_value());
    if (!st && !c.Done()) out::Printf("[NginxRuntime] collect error: {}\n", st.error().Message());
  });
  out::Printf("[NginxRuntime] Shutting down...\n");
  return Fail(ctx.Err());
}

Status NginxRuntimeWorker::collectAndPublish(const Context& ctx) {
  auto runtime = TRY(repository_.GetLocalRuntime(ctx));
  // A host with no row, or one not marked installed, ends the pass as a success, so it counts as a
  // good pass.
  if (!runtime || !runtime->IsInstalled) return Ok();

  Context refresh = ctx.WithTimeout(kRefreshTimeout);
  if (auto st = initializer_.UpdateMetrics(refresh, runtime->ID); !st) {
    return Fail(Wrap(st.error(), "update metrics"));
  }
  auto row = repository_.GetByID(refresh, runtime->ID);
  if (!row) return Fail(Wrap(row.error(), "reload runtime after metrics"));
  // The result has two layers: the check above catches a failed query, this one a row that
  // disappeared since the first read.
  if (!*row) {
    return Fail(
        Errorf(Code::kNotFound, "reload runtime after metrics: runtime {} not found", runtime->ID));
  }
  auto sample = TRY(repository_.GetLatestMetrics(refresh, runtime->ID));

  nginxRuntimeMetricsPayload p;
  p.RuntimeID = (*row)->ID;
  p.NodeID = nodeID_;
  p.Status = (*row)->Status;
  // Without a stored sample the three figures keep their zero defaults and the post still goes
  // out.
  if (sample) {
    p.ActiveConnections = sample->ActiveConnections;
    p.CPUPercent = sample->CPUPercent;
    p.MemoryBytes = sample->MemoryBytes;
  }
  p.MasterPID = (*row)->MasterPID.value_or(0);
  p.WorkerCount = (*row)->WorkerCount.value_or(0);
  p.CollectedAt = std::chrono::system_clock::now();
  // An empty URL turns off the post only; the refresh above has already updated the database.
  if (poster_.url().empty()) return Ok();
  return postMetrics(p);
}

Status NginxRuntimeWorker::postMetrics(const nginxRuntimeMetricsPayload& payload) {
  // Not tied to the worker's cancellation: the client's time-out bounds it.
  auto status = poster_.Post(Context::Background(), EncodeNginxRuntimePayload(payload));
  if (!status) return Fail(status.error());
  // An HTTP error status arrives as a value, so it is checked apart from the transport error: 204
  // passes, 302 and 500 fail.
  if (!Delivered(*status)) return Fail(Errorf("API status {}", *status));
  return Ok();
}

}  // namespace tarnhold::monitoring
