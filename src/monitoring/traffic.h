// The traffic worker: counts the access log's requests into one-minute
// windows and posts four headline figures (requests, bandwidth, error rate,
// unique visitors) with their sparklines to the panel every interval. The
// reader (reader.h) feeds a queue of 10000 events; a counting task records
// them and tells the reader how far the log is counted; the export loop
// posts. On a clean stop the worker counts what is queued, exports once
// more (own 5-s deadline) and saves the position. Totals count from the
// start of the worker; only the log position survives a restart.
//
// Thread safety: Aggregator's Record and Matrix may be called from any
// thread (one lock). NginxTraffic::Start runs once, on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "monitoring/access_log.h"
#include "monitoring/poster.h"
#include "monitoring/reader.h"

namespace tarnhold::monitoring {

struct Change {
  double value = 0;
  std::string type;  // "increase" or "decrease"
};

struct Metric {
  std::string id, title;
  double value = 0;
  std::string unit, displayValue;
  std::optional<Change> change;
  double previousValue = 0;
  std::vector<int64_t> sparkline;
  std::string status;
};

Change calcChange(double current, double previous);
std::string humanCount(int64_t n);
std::string humanBytes(int64_t n);

// {"node_id":…,"metrics":[…]} in the panel's key order.
std::string EncodeTrafficExport(const std::string& node_id, const std::vector<Metric>& metrics);

class Aggregator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxWindows = 7;

  // The clock decides window rotation (by arrival, not the line's time).
  explicit Aggregator(Clock clock = nullptr,
                      std::chrono::steady_clock::duration window = std::chrono::seconds(60));

  void Record(const Event& event);
  // The four metrics; moves the previous total on.
  std::vector<Metric> Matrix();

 private:
  struct Window {
    int64_t requests = 0, bytes = 0, errors = 0, success = 0;
    std::unordered_set<std::string> uniqueIPs;
  };
  void rotate(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  std::vector<Window> windows_;  // guarded by mu_, oldest first
  Window current_;               // guarded by mu_
  std::chrono::steady_clock::duration windowDur_;
  std::chrono::steady_clock::time_point lastRotate_;        // guarded by mu_
  int64_t totalReqs_ = 0, totalBytes_ = 0, prevTotal_ = 0;  // guarded by mu_
};

class NginxTraffic {
 public:
  NginxTraffic(std::string node_id, std::string api_url, std::string token, int interval_seconds,
               std::string log_path, std::string state_path,
               std::shared_ptr<http::Client> client = nullptr, FollowerOptions follow = {});

  // Runs until ctx ends (then Ok after the final export and save), or
  // returns "reader failed: ..." when the reader fails.
  Status Start(const Context& ctx);
  // Records queued events until ctx ends.
  void processEvents(const Context& ctx);
  Status exportMetrics(const Context& ctx);

  Aggregator& aggregator() { return aggregator_; }
  Reader& reader() { return reader_; }

 private:
  void record(EventBatch batch);

  std::string nodeID_;
  int interval_;
  MetricsPoster poster_;
  Reader reader_;
  Aggregator aggregator_;
  EventQueue events_{10000};
};

std::shared_ptr<NginxTraffic> NewNginxTraffic(std::string node_id, std::string api_url,
                                              std::string token, int interval_seconds,
                                              std::string log_path, std::string state_path,
                                              std::shared_ptr<http::Client> client = nullptr);

}  // namespace tarnhold::monitoring
