// The certificates' time to expiry as a metrics family, read from
// `ssl_certificates` when a scrape asks: for each primary domain with an
// installed certificate, the seconds until its newest certificate expires
// (negative once expired).
//
// The read is bounded: at most kMaxDomains domains, a 2 s time limit, and
// the answer is reused for kRefresh, so frequent scrapes cost PostgreSQL
// one small query a minute. A failed read leaves the family empty until
// the next read.
//
// Thread safety: the collector may run from any thread; it keeps the pool
// reference, which must outlive the registry's endpoint.
#pragma once

#include <chrono>

#include "db/pool.h"
#include "metrics/registry.h"

namespace tarnhold::certs {

inline constexpr int kMaxExpiryDomains = 5000;
inline constexpr std::chrono::seconds kExpiryRefresh{60};

void AddCertificateExpiryMetrics(metrics::Registry& registry, db::Pool& pool);

}  // namespace tarnhold::certs
