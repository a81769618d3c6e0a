// ManagedSiteRepository: the one place that reads and writes
// `nginx_managed_sites`, the record of which vhost file serves which domain
// on which runtime. One row per domain (unique index); a row may outlive its
// site (site_id NULL when the panel never linked it). Each operation runs a
// single statement; database errors come back unchanged.
//
// Thread safety: the repository keeps nothing but a reference to the
// querier, so one instance may serve any number of concurrent callers. The
// querier must outlive the repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::sites {

// Which rows a lookup or a change takes for a site.
enum class ManagedScope {
  // The site's own rows only (another live site holds the domain now).
  kSite,
  // The site's rows and rows of its domain that no site claims.
  kSiteOrUnclaimed,
  // The site's rows first, then any row of its domain.
  kSiteThenDomain,
};

class ManagedSiteRepository {
 public:
  explicit ManagedSiteRepository(db::Querier& db) : db_(db) {}

  // Records a vhost just deployed for the domain: enabled, deployed now. A
  // row for the domain is taken over (runtime, site, path, SSL flag); its
  // upstream, cache, WAF and rate-limit flags stay as they are.
  Status RecordDeployed(const Context& ctx, std::string_view runtime_id, std::string_view site_id,
                        std::string_view domain, std::string_view config_path, bool ssl_enabled);

  // The vhost path of the most recently updated row in scope; nullopt when
  // there is none.
  Result<std::optional<std::string>> ConfigPath(const Context& ctx, std::string_view site_id,
                                                std::string_view domain, ManagedScope scope);

  // Marks every row in scope disabled.
  Status Disable(const Context& ctx, std::string_view site_id, std::string_view domain,
                 ManagedScope scope);

 private:
  db::Querier& db_;
};

}  // namespace tarnhold::sites
