/*
 * Turns log events into per-window counts and exports them as JSON. During a run one thread reads
 * the log into the queue, one moves batches into the aggregator, and the calling thread exports on
 * a ticker; the aggregator's lock lets counting and exporting overlap. Shutdown has a fixed order
 * (reader, counter, leftover queue, last export, saved position) because each step relies on the
 * one before being finished.
 */
#include "monitoring/traffic.h"

#include <cmath>
#include <ctime>
#include <thread>

#include "base/log.h"
#include "daemon/ticker.h"
#include "db/mask.h"
#include "metrics/metrics.h"
#include "monitoring/json.h"

namespace tarnhold::monitoring {

namespace {

constexpr std::chrono::seconds kPostTimeout{10};
constexpr std::chrono::seconds kFinalExportTimeout{5};

double RoundTo(double v, double scale) { return std::round(v * scale) / scale; }

// Clamps at the int64_t limits instead of wrapping. A sum overflows only when both operands have
// the same sign, so b alone tells which limit was passed.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The local time in RFC 3339 with whole seconds and the zone offset.
std::string LocalRFC3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the division works on a positive offset: -12600 s gives '-', 3
  // and 30, printed as -03:30.
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

Json MetricJson(const Metric& m) {
  Json j = {{"id", m.id},
            {"title", m.title},
            {"value", Number(m.value)},
            {"unit", m.unit},
            {"displayValue", m.displayValue}};
  if (m.change) j["change"] = {{"value", Number(m.change->value)}, {"type", m.change->type}};
  j["previousValue"] = Number(m.previousValue);
  j["sparkline"] = m.sparkline;
  j["status"] = m.status;
  return j;
}

}  // namespace

// The value is the size of the change in percent, to one decimal, and its sign moves into the
// type: 120 to 90 gives 25 and "decrease". A previous value of 0 cannot be divided by and yields
// 0, "increase".
Change calcChange(double current, double previous) {
  if (previous == 0) return Change{0, "increase"};
  double pct = (current - previous) / previous * 100;
  return Change{RoundTo(std::fabs(pct), 10), pct < 0 ? "decrease" : "increase"};
}

std::string humanCount(int64_t n) {
  if (n > 999999) return fmt::format("{:.2f}M", static_cast<double>(n) / 1000000);
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{:.2f}K", static_cast<double>(n) / 1000);
}

// For 1572864, q starts at 1536, one pass makes div 1048576 and exp 1, and the text is "1.50 MB".
// The largest int64_t ends at exp 5, so the index stays within "KMGTPE".
std::string humanBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.2f} {}B", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string EncodeTrafficExport(const std::string& node_id, const std::vector<Metric>& metrics) {
  Json list = Json::array();
  for (const auto& m : metrics) list.push_back(MetricJson(m));
  return Compact(Json{{"node_id", node_id}, {"metrics", list}});
}

Aggregator::Aggregator(Clock clock, std::chrono::steady_clock::duration window)
    : clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      windowDur_(window),
      lastRotate_(clock_()) {}

// The caller must hold mu_. Record calls this at most once per event, so a quiet spell of five
// minutes closes one window, not five, and the gap leaves no points in the sparklines.
void Aggregator::rotate(std::chrono::steady_clock::time_point now) {
  if (windows_.size() >= kMaxWindows) windows_.erase(windows_.begin());
  windows_.push_back(std::move(current_));
  current_ = Window{};
  lastRotate_ = now;
}

void Aggregator::Record(const Event& e) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  if (now - lastRotate_ >= windowDur_) rotate(now);
  current_.requests++;
  current_.bytes = SaturatingAdd(current_.bytes, e.BytesSent);
  current_.uniqueIPs.insert(e.RemoteAddr);
  // Statuses below 200 count as requests but as neither success nor error, so those two need not
  // add up to the requests.
  if (e.StatusCode >= 200 && e.StatusCode <= 399) {
    current_.success++;
  } else if (e.StatusCode >= 400) {
    current_.errors++;
  }
  totalReqs_++;
  totalBytes_ = SaturatingAdd(totalBytes_, e.BytesSent);
}

// Copies the figures under the lock and builds the metrics after releasing it, so Record waits
// only briefly. Each call stores the total as the next call's baseline: totals of 100, then 150,
// report changes of 0, then 50 percent. An extra caller would shift what the exports report.
std::vector<Metric> Aggregator::Matrix() {
  struct Figures {
    int64_t requests, bytes, errors, unique;
  };
  std::vector<Figures> windows;
  Figures cur;
  int64_t total_reqs, total_bytes, prev_total;
  int64_t cur_requests, cur_errors;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_) {
      windows.push_back({w.requests, w.bytes, w.errors, static_cast<int64_t>(w.uniqueIPs.size())});
    }
    cur = {current_.requests, current_.bytes, current_.errors,
           static_cast<int64_t>(current_.uniqueIPs.size())};
    cur_requests = current_.requests;
    cur_errors = current_.errors;
    total_reqs = totalReqs_;
    total_bytes = totalBytes_;
    prev_total = prevTotal_;
    prevTotal_ = totalReqs_;
  }
  // The open window adds the last point only while fewer than seven closed ones exist, which caps
  // a sparkline at seven points.
  if (windows.size() < kMaxWindows) windows.push_back(cur);
  auto spark = [&](int64_t Figures::*f) {
    std::vector<int64_t> out;
    for (const auto& w : windows) out.push_back(w.*f);
    return out;
  };
  // The rate covers the open window alone, and is 0 while that has no requests, to avoid dividing
  // by zero. 3 errors in 200 requests give 1.5, a "warning"; the limits apply to the unrounded
  // rate.
  double rate = cur_requests ? static_cast<double>(cur_errors) / cur_requests * 100 : 0;
  std::string rate_status = rate < 1 ? "good" : rate < 5 ? "warning" : "critical";

  std::vector<Metric> out(4);
  out[0] = Metric{"traffic",
                  "Total Traffic",
                  static_cast<double>(total_reqs),
                  "requests",
                  humanCount(total_reqs),
                  calcChange(static_cast<double>(total_reqs), static_cast<double>(prev_total)),
                  static_cast<double>(prev_total),
                  spark(&Figures::requests),
                  "good"};
  out[1] = Metric{"bandwidth",
                  "Bandwidth",
                  static_cast<double>(total_bytes),
                  "bytes",
                  humanBytes(total_bytes),
                  calcChange(static_cast<double>(total_bytes), 0),
                  0,
                  spark(&Figures::bytes),
                  "good"};
  out[2] = Metric{"error_rate",
                  "Error Rate",
                  RoundTo(rate, 100),
                  "percent",
                  fmt::format("{:.2f}%", rate),
                  std::nullopt,
                  0,
                  spark(&Figures::errors),
                  rate_status};
  out[3] = Metric{"unique_visitors",
                  "Unique Visitors",
                  static_cast<double>(cur.unique),
                  "ips",
                  humanCount(cur.unique),
                  std::nullopt,
                  0,
                  spark(&Figures::unique),
                  "good"};
  return out;
}

// nodeID_ must copy node_id before poster_ moves it away; the members' declaration order ensures
// that.
NginxTraffic::NginxTraffic(std::string node_id, std::string api_url, std::string token,
                           int interval_seconds, std::string log_path, std::string state_path,
                           std::shared_ptr<http::Client> client, FollowerOptions follow)
    : nodeID_(node_id),
      interval_(interval_seconds),
      poster_(client ? std::move(client) : NewHttpClient(), std::move(api_url), std::move(token),
              std::move(node_id), kPostTimeout),
      reader_(std::move(log_path), std::move(state_path), follow) {}

std::shared_ptr<NginxTraffic> NewNginxTraffic(std::string node_id, std::string api_url,
                                              std::string token, int interval_seconds,
                                              std::string log_path, std::string state_path,
                                              std::shared_ptr<http::Client> client) {
  return std::make_shared<NginxTraffic>(std::move(node_id), std::move(api_url), std::move(token),
                                        interval_seconds, std::move(log_path),
                                        std::move(state_path), std::move(client));
}

// The position is passed on only after the whole batch is counted, so it does not run ahead of the
// totals.
void NginxTraffic::record(EventBatch batch) {
  for (const auto& e : batch.events) aggregator_.Record(e);
  reader_.Counted(batch.position);
}

void NginxTraffic::processEvents(const Context& ctx) {
  while (auto batch = events_.Pop(ctx)) record(std::move(*batch));
}

// Matrix moves the baseline on before the post is tried, so after a failed export the next change
// is measured from the failed one's total. The totals are cumulative and lose nothing. An empty
// URL prints the body and counts as success.
Status NginxTraffic::exportMetrics(const Context& ctx) {
  std::string body = EncodeTrafficExport(nodeID_, aggregator_.Matrix());
  if (poster_.url().empty()) {
    out::Printf("=== Metrics Export @ {} ===\n{}\n", LocalRFC3339(std::time(nullptr)), body);
    return Ok();
  }
  auto status = poster_.Post(ctx.WithTimeout(kPostTimeout), std::move(body));
  if (!status) return Fail(status.error());
  if (!Delivered(*status)) return Fail(Errorf("server rejected metrics: status {}", *status));
  return Ok();
}

Status NginxTraffic::Start(const Context& ctx) {
  auto [reader_ctx, stop_reader] = ctx.WithCancel();
  auto [tick_ctx, stop_ticks] = ctx.WithCancel();
  // Counting hangs off the background context, not ctx, so batches are still taken while the
  // reader winds down.
  auto [count_ctx, stop_counting] = Context::Background().WithCancel();
  std::optional<Error> reader_error;  // written before stop_ticks, read after the join
  std::thread reader([&, reader_ctx = reader_ctx, stop_ticks = stop_ticks] {
    auto st = reader_.Start(reader_ctx, events_, &Nginx::ParseLine);
    // A clean stop is no reader error.
    if (!st && !ctx.Done()) {
      out::Printf("reader error: {}\n", st.error().Message());
      reader_error = st.error();
      stop_ticks();
    }
  });
  std::thread counter([this, count_ctx = count_ctx] { processEvents(count_ctx); });

  // The callback uses ctx, not the ticker's context, so a reader failure, which cancels only the
  // ticks, does not cut off an export under way.
  daemon::RunTicker(tick_ctx, std::chrono::seconds(interval_), false, [this, &ctx](const Context&) {
    // An export cut short by the stop is redone by the final one.
    auto st = exportMetrics(ctx);
    if (!ctx.Done()) metrics::WorkerPass("traffic", st.has_value());
    if (!st && !ctx.Done()) out::Printf("metrics export error: {}\n", st.error().Message());
  });

  if (ctx.Done()) out::Printf("Nginx traffic worker shutting down...\n");
  // With the reader joined first, nothing more enters the queue; once the counter is joined too,
  // this thread alone takes from it.
  stop_reader();
  reader.join();
  stop_counting();
  counter.join();
  // A reader failure skips the final export and save, unless ctx has ended meanwhile: then the
  // stop wins.
  if (reader_error && !ctx.Done()) return Fail(Wrap(*reader_error, "reader failed"));

  // Count what the reader had queued, export it once more and save where
  // counting stopped, so the next start neither re-counts nor skips.
  while (auto batch = events_.TryPop()) record(std::move(*batch));
  // ctx has ended by now, so this export needs a context of its own. Its failure is only logged,
  // and the position is still saved.
  if (auto st = exportMetrics(Context::Background().WithTimeout(kFinalExportTimeout)); !st) {
    out::Printf("metrics export error: {}\n", st.error().Message());
  }
  if (auto st = reader_.flushState(); !st) {
    out::Printf("state save error: {}\n", st.error().Message());
  }
  return Ok();
}

}  // namespace tarnhold::monitoring
