/*
 * Keeps the nginx_managed_sites rows in step with deployments: RecordDeployed inserts or refreshes
 * a domain's row, ConfigPath looks up one path and Disable switches rows off. The last two share
 * ScopeWhere, so the same scope selects the same candidate rows in both.
 */
#include "sites/managed_site_repository.h"

#include <fmt/core.h>

#include "db/row_reader.h"

namespace tarnhold::sites {
namespace {

// Rows in scope, with the site's id as $1 and its domain as $2. Every form
// binds both so the statements share one parameter list.
std::string_view ScopeWhere(ManagedScope scope) {
  switch (scope) {
    case ManagedScope::kSite:
      // The check on $2 is there only to use the parameter and give it a type, as PostgreSQL can't
      // infer one for a parameter it never sees.
      return "site_id = $1 AND $2::text IS NOT NULL";
    case ManagedScope::kSiteOrUnclaimed:
      return "site_id = $1 OR (site_id IS NULL AND domain = $2)";
    case ManagedScope::kSiteThenDomain:
      return "site_id = $1 OR domain = $2";
  }
  // A value outside the enum matches no row, so an UPDATE built from it changes nothing.
  return "false";
}

}  // namespace

Status ManagedSiteRepository::RecordDeployed(const Context& ctx, std::string_view runtime_id,
                                             std::string_view site_id, std::string_view domain,
                                             std::string_view config_path, bool ssl_enabled) {
  // On a conflict only the listed columns change: the upstream, cache, WAF and rate limit flags
  // and created_at keep their values, while a disabled row is enabled again and passes to the new
  // site_id.
  TRY(db_.Exec(
      ctx,
      "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, config_path, enabled, "
      "ssl_enabled, upstream_enabled, cache_enabled, waf_enabled, rate_limit_enabled, "
      "last_deployed_at, created_at, updated_at) VALUES ($1, $2, $3, $4, true, $5, false, "
      "false, false, false, NOW(), NOW(), NOW()) ON CONFLICT (domain) DO UPDATE SET "
      "runtime_id = EXCLUDED.runtime_id, site_id = EXCLUDED.site_id, config_path = "
      "EXCLUDED.config_path, enabled = EXCLUDED.enabled, ssl_enabled = "
      "EXCLUDED.ssl_enabled, last_deployed_at = NOW(), updated_at = NOW()",
      {db::Text(runtime_id), db::Text(site_id), db::Text(domain), db::Text(config_path),
       db::Bool(ssl_enabled)}));
  return Ok();
}

Result<std::optional<std::string>> ManagedSiteRepository::ConfigPath(const Context& ctx,
                                                                     std::string_view site_id,
                                                                     std::string_view domain,
                                                                     ManagedScope scope) {
  // The site's own row wins over a domain's row only where both are in scope.
  std::string_view order = scope == ManagedScope::kSiteThenDomain
                               ? "CASE WHEN site_id = $1 THEN 0 ELSE 1 END, updated_at DESC"
                               : "updated_at DESC";
  // Only fixed fragments are formatted into the statement; the id and domain travel as parameters.
  // With kSiteThenDomain, a site's row from Monday beats another row of the domain from Tuesday;
  // otherwise the newest wins.
  auto rows = TRY(db_.Query(ctx,
                            fmt::format("SELECT config_path FROM nginx_managed_sites WHERE {} "
                                        "ORDER BY {} LIMIT 1",
                                        ScopeWhere(scope), order),
                            {db::Text(site_id), db::Text(domain)}));
  if (rows.empty()) return std::optional<std::string>();
  db::RowReader r(rows, 0);
  std::string path = r.Text();
  TRY(r.Done());
  return std::optional<std::string>(std::move(path));
}

Status ManagedSiteRepository::Disable(const Context& ctx, std::string_view site_id,
                                      std::string_view domain, ManagedScope scope) {
  // Updates every row in scope, not just the one ConfigPath would pick, and matching none is still
  // success. The fragment may contain a bare OR, so adding an AND condition here would need
  // parentheses around it.
  TRY(db_.Exec(ctx,
               fmt::format("UPDATE nginx_managed_sites SET enabled = false, updated_at = NOW() "
                           "WHERE {}",
                           ScopeWhere(scope)),
               {db::Text(site_id), db::Text(domain)}));
  return Ok();
}

}  // namespace tarnhold::sites
