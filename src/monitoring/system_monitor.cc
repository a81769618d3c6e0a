/*
 * Samples the host and posts the result as one JSON document per tick. Start takes a first CPU
 * reading as a baseline, then each tick calls collectAndSend, which passes the SystemMetrics built
 * by collect to sendMetrics for encoding and posting. A collector that fails leaves its section at
 * zero and the document still goes out, so only a failed post makes the pass a failure. Nothing is
 * kept for a retry.
 */
#include "monitoring/system_monitor.h"

#include "base/format.h"
#include "base/log.h"
#include "daemon/ticker.h"
#include "db/mask.h"
#include "metrics/metrics.h"
#include "monitoring/json.h"

namespace tarnhold::monitoring {

namespace {

// The tick waits for its post, so this also limits how long an unresponsive panel can hold up the
// worker.
constexpr std::chrono::seconds kPostTimeout{10};

}  // namespace

std::string EncodeSystemMetrics(const SystemMetrics& m) {
  Json cpu = {{"usage_percent", Number(m.CPU.UsagePercent)},
              {"cores", m.CPU.Cores},
              {"threads", m.CPU.Threads},
              {"model", m.CPU.Model},
              {"frequency_mhz", Number(m.CPU.FrequencyMHz)}};
  // collect stores 0 when there is no temperature reading, so 0 leaves the key out; a true reading
  // of exactly 0 is left out too. Json keeps insertion order, which puts the optional keys after
  // the fixed ones.
  if (m.CPU.TemperatureC != 0) cpu["temperature_c"] = Number(m.CPU.TemperatureC);
  if (!m.CPU.PerCoreUsage.empty()) {
    Json per = Json::array();
    for (double v : m.CPU.PerCoreUsage) per.push_back(Number(v));
    cpu["per_core_usage"] = per;
  }
  Json memory = {
      {"total_bytes", m.Memory.TotalBytes},     {"used_bytes", m.Memory.UsedBytes},
      {"free_bytes", m.Memory.FreeBytes},       {"cached_bytes", m.Memory.CachedBytes},
      {"buffers_bytes", m.Memory.BuffersBytes}, {"usage_percent", Number(m.Memory.UsagePercent)}};
  // The two swap keys are decided separately: a host with swap configured but none in use sends
  // the total without the used figure.
  if (m.Memory.SwapTotalBytes != 0) memory["swap_total_bytes"] = m.Memory.SwapTotalBytes;
  if (m.Memory.SwapUsedBytes != 0) memory["swap_used_bytes"] = m.Memory.SwapUsedBytes;
  // Starts as null, not as an empty array, and becomes an array only when there is a mount to put
  // in it.
  Json mounts = nullptr;
  if (!m.Disk.Mounts.empty()) {
    mounts = Json::array();
    for (const auto& u : m.Disk.Mounts) {
      // Every inner list is a pair that begins with a string, so the library builds an object here
      // and not an array of arrays.
      mounts.push_back({{"name", u.Device},
                        {"label", u.Label},
                        {"total_bytes", u.Total},
                        {"used_bytes", u.Used},
                        {"free_bytes", u.Free},
                        {"type", u.Type},
                        {"usage_percent", Number(u.UsagePercent)}});
    }
  }
  Json doc = {
      {"node_id", m.NodeID},
      {"timestamp", FormatRFC3339Nano(m.Timestamp)},
      {"uptime",
       {{"uptime_seconds", m.Uptime.UptimeSeconds},
        {"uptime_human", m.Uptime.UptimeHuman},
        {"boot_time_unix", m.Uptime.BootTimeUnix}}},
      {"cpu", cpu},
      {"memory", memory},
      {"disk",
       {{"total_bytes", m.Disk.TotalBytes},
        {"used_bytes", m.Disk.UsedBytes},
        {"free_bytes", m.Disk.FreeBytes},
        {"usage_percent", Number(m.Disk.UsagePercent)},
        {"mounts", mounts}}},
      {"load_average",
       {{"load1", Number(m.Load.Load1)},
        {"load5", Number(m.Load.Load5)},
        {"load15", Number(m.Load.Load15)}}},
  };
  return Compact(doc);
}

// node_id is copied into nodeID_ before it is moved into the poster. This depends on nodeID_ being
// declared ahead of poster_, since members are initialised in declaration order.
SystemMonitor::SystemMonitor(std::string node_id, std::string api_url, int interval_seconds,
                             std::string token, std::shared_ptr<http::Client> client)
    : nodeID_(node_id),
      interval_(interval_seconds),
      poster_(client ? std::move(client) : NewHttpClient(), std::move(api_url), std::move(token),
              std::move(node_id), kPostTimeout) {}

std::shared_ptr<SystemMonitor> NewSystemMonitor(const config::DaemonConfig& cfg,
                                                std::shared_ptr<http::Client> client) {
  return std::make_shared<SystemMonitor>(cfg.NodeID, cfg.SystemAPIURL, cfg.SystemInterval,
                                         cfg.AgentToken, std::move(client));
}

Status SystemMonitor::Start(const Context& ctx) {
  // The first posted usage then covers the first interval.
  (void)cpu_.GetUsagePercent();
  out::Printf("[SystemMonitor] Started for node {}, interval={}s, API={}\n", nodeID_, interval_,
              db::MaskURL(poster_.url()));
  // The callback ignores its context, so a tick already running at shutdown finishes its sample
  // and post.
  daemon::RunTicker(ctx, std::chrono::seconds(interval_), false, [this](const Context&) {
    auto st = collectAndSend();
    metrics::WorkerPass("system_monitor", st.has_value());
    if (!st) out::Printf("[SystemMonitor] Error: {}\n", st.error().Message());
  });
  out::Printf("[SystemMonitor] Shutting down...\n");
  return Fail(ctx.Err());
}

SystemMetrics SystemMonitor::collect() {
  SystemMetrics m;
  m.NodeID = nodeID_;
  m.Timestamp = std::chrono::system_clock::now();

  if (auto usage = cpu_.GetUsagePercent()) {
    m.CPU.UsagePercent = *usage;
  } else {
    out::Printf("[SystemMonitor] CPU error: {}\n", usage.error().Message());
  }
  // Temperature and frequency fall back to 0 without a log line. In the document a missing
  // temperature drops its key, while a missing frequency is sent as 0.
  m.CPU.TemperatureC = cpu_.GetTemperature().value_or(0);
  m.CPU.FrequencyMHz = cpu_.GetFrequencyMHz().value_or(0);
  // One count fills both fields, so the document reports the same number for cores and threads.
  m.CPU.Cores = m.CPU.Threads = cpu_.GetCores();
  m.CPU.Model = cpu_.GetModel();

  if (auto mem = memory_.GetMetrics()) {
    // The total is derived so that used and free add up to it: 6 GiB used and 10 GiB available
    // give 16 GiB. Cached and buffers are reported beside that sum, not as part of it.
    m.Memory.TotalBytes = mem->Used + mem->Available;
    m.Memory.UsedBytes = mem->Used;
    m.Memory.FreeBytes = mem->Available;
    m.Memory.CachedBytes = mem->Cached;
    m.Memory.BuffersBytes = mem->Buffers;
    m.Memory.UsagePercent = mem->UsagePercent;
    m.Memory.SwapTotalBytes = mem->SwapTotal;
    m.Memory.SwapUsedBytes = mem->SwapUsed;
  } else {
    out::Printf("[SystemMonitor] Memory error: {}\n", mem.error().Message());
  }

  if (auto disk = disk_.GetMetrics()) {
    m.Disk.TotalBytes = disk->Total;
    m.Disk.UsedBytes = disk->Used;
    // FreeBytes is unsigned, so this relies on Used not exceeding Total. A total of 100 with 40
    // used gives 60 free and 40 percent.
    m.Disk.FreeBytes = disk->Total - disk->Used;
    // A zero total gives 0 percent; dividing would yield NaN, which the status line in sendMetrics
    // would print.
    m.Disk.UsagePercent =
        disk->Total ? static_cast<double>(disk->Used) / static_cast<double>(disk->Total) * 100 : 0;
    m.Disk.Mounts = std::move(disk->Mounts);
  } else {
    out::Printf("[SystemMonitor] Disk error: {}\n", disk.error().Message());
  }

  if (auto load = load_.GetLoadAvg()) {
    m.Load = *load;
  } else {
    out::Printf("[SystemMonitor] Load error: {}\n", load.error().Message());
  }

  if (auto up = uptime_.GetUptime()) {
    m.Uptime.UptimeSeconds = up->Seconds;
    m.Uptime.UptimeHuman = up->Human;
    m.Uptime.BootTimeUnix = up->BootTimeUnix;
  } else {
    out::Printf("[SystemMonitor] Uptime error: {}\n", up.error().Message());
  }
  return m;
}

// Collector errors end in collect, so the status returned here, and the pass metric built on it,
// reflect the post alone.
Status SystemMonitor::collectAndSend() { return sendMetrics(collect()); }

Status SystemMonitor::sendMetrics(const SystemMetrics& m) {
  std::string body = EncodeSystemMetrics(m);
  // Not tied to the daemon's cancellation: the client's own time-out bounds it.
  auto status = poster_.Post(Context::Background(), std::move(body));
  if (!status) return Fail(Wrap(status.error(), "HTTP error"));
  if (!Delivered(*status)) return Fail(Errorf("API returned status {}", *status));
  // Reached only after delivery, so each such line stands for a document the panel answered with a
  // status below 300.
  out::Printf(
      "[SystemMonitor] Node={} | CPU={:.1f}% | RAM={:.1f}% | Disk={:.1f}% | Load={:.2f} {:.2f} "
      "{:.2f} | Uptime={} | Status={}\n",
      m.NodeID, m.CPU.UsagePercent, m.Memory.UsagePercent, m.Disk.UsagePercent, m.Load.Load1,
      m.Load.Load5, m.Load.Load15, m.Uptime.UptimeHuman, *status);
  return Ok();
}

}  // namespace tarnhold::monitoring
