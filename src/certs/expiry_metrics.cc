/*
 * Registers one collector that runs at scrape time: it refills a shared cache from the database
 * once the cache is older than kExpiryRefresh, then turns the cached expiry times into seconds
 * remaining. The cache holds absolute times and the subtraction is done per scrape, so the values
 * keep falling between two reads. One mutex covers the age check, the query and the output, so
 * concurrent scrapes wait for a single read.
 */
#include "certs/expiry_metrics.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"

namespace tarnhold::certs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kName = "tarnhold_agent_certificate_time_to_expiry_seconds";

struct ExpiryCache {
  std::mutex mu;
  std::optional<Clock::time_point> fetched;               // guarded by mu
  std::vector<std::pair<std::string, double>> not_after;  // guarded by mu; Unix seconds
};

// DISTINCT ON keeps the first row of each primary_domain, and the descending expires_at makes that
// the row expiring last. The ORDER BY must keep primary_domain in front for this to work.
Result<std::vector<std::pair<std::string, double>>> ReadExpiries(db::Pool& pool) {
  // The newest certificate of each domain is the one the host serves.
  auto rows = TRY(pool.Query(
      Context::Background().WithTimeout(std::chrono::seconds(2)),
      fmt::format("SELECT DISTINCT ON (primary_domain) primary_domain, "
                  "EXTRACT(EPOCH FROM expires_at)::float8 FROM ssl_certificates "
                  "WHERE expires_at IS NOT NULL AND COALESCE(certificate_path, '') <> '' "
                  "ORDER BY primary_domain, expires_at DESC LIMIT {}",
                  kMaxExpiryDomains)));
  std::vector<std::pair<std::string, double>> out;
  out.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) {
    out.emplace_back(std::string(rows.Get(i, 0)), std::stod(std::string(rows.Get(i, 1))));
  }
  return out;
}

}  // namespace

void AddCertificateExpiryMetrics(metrics::Registry& registry, db::Pool& pool) {
  auto cache = std::make_shared<ExpiryCache>();
  registry.AddCollector([cache, &pool](metrics::TextWriter& out) {
    out.Header(kName, "Seconds until the newest installed certificate of each domain expires.",
               "gauge");
    std::lock_guard lock(cache->mu);
    // A failed read is tried again after the same pause, not at every scrape.
    if (!cache->fetched || Clock::now() - *cache->fetched >= kExpiryRefresh) {
      auto read = ReadExpiries(pool);
      // Stamped after the query, whether it succeeded or failed, so the pause counts from its end.
      cache->fetched = Clock::now();
      if (read) {
        cache->not_after = std::move(*read);
      } else {
        cache->not_after.clear();
        log::Logf("[Metrics] certificate expiry read failed: {}",
                  EscapeField(read.error().Message()));
      }
    }
    // Expiries are Unix times, so this needs the system clock; the cache age uses the steady
    // clock, which clock adjustments do not move. An expiry of 1000 at time 1060 gives -60.
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& [domain, not_after] : cache->not_after) {
      out.Sample(kName, {"domain"}, {domain}, not_after - now);
    }
  });
}

}  // namespace tarnhold::certs
