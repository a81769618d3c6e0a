// SiteRepository: the one place that reads and writes `sites`. Each
// operation runs a single statement with positional parameters and no
// transaction around it. Database errors come back unchanged; a single-row
// read that finds nothing returns nullopt and no error, and the caller words
// its own "not found".
//
// Times: `last_generated_at` and `last_applied_at` carry this host's clock
// (bound as UTC parameters); `created_at`, `updated_at` and `deleted_at`
// come from the database's NOW().
//
// Thread safety: the repository keeps nothing but a reference to the pool,
// so one instance may serve any number of concurrent callers. Nothing is
// locked: two writers to one row race and the last statement wins. The
// pool must outlive the repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"
#include "sites/site.h"

namespace tarnhold::sites {

class SiteRepository {
 public:
  // Any querier works; the agent passes the shared pool.
  explicit SiteRepository(db::Querier& db) : db_(db) {}

  // Inserts every column but the database-stamped times; an empty
  // ConfigStatus is stored as "pending".
  Status CreateSite(const Context& ctx, const Site& site);

  // Reads of one site. The plain forms skip soft-deleted rows.
  Result<std::optional<Site>> GetSiteByID(const Context& ctx, std::string_view id);
  Result<std::optional<Site>> GetSiteByIDIncludingDeleted(const Context& ctx, std::string_view id);
  Result<std::optional<Site>> GetSiteByDomain(const Context& ctx, std::string_view domain);
  // Any row with the domain, soft-deleted ones included.
  Result<std::optional<Site>> GetSiteByDomainAll(const Context& ctx, std::string_view domain);

  // Whether a row with the domain and owner exists; without an owner, a row
  // whose owner is NULL. Soft-deleted rows count.
  Result<bool> DomainExists(const Context& ctx, std::string_view domain,
                            const std::optional<std::string>& owner_id);
  // Whether any row, soft-deleted or not, has the domain.
  Result<bool> DomainExistsGlobally(const Context& ctx, std::string_view domain);

  // Sites not deleted, newest first.
  Result<std::vector<Site>> GetSitesByOwner(const Context& ctx, std::string_view owner_id);
  // Sites not deleted, newest first; an empty stack lists every stack.
  Result<std::vector<Site>> ListSites(const Context& ctx, std::string_view stack);
  // Sites not deleted other than `except_id`, oldest first: what a site's
  // names and directories are checked against before it touches the host.
  Result<std::vector<Site>> GetOtherLiveSites(const Context& ctx, std::string_view except_id);

  // Rewrites every column but id, domain, created_at and deleted_at.
  Status UpdateSite(const Context& ctx, const Site& site);
  // Stores the hash of the last generated vhost, stamped with this host's
  // current time.
  Status UpdateConfigHash(const Context& ctx, std::string_view id, std::string_view hash);
  // "applied" clears the error (a given text is ignored) and stamps
  // last_applied_at; "failed" stores the error text (NULL without one); any
  // other status keeps the stored error.
  Status UpdateConfigStatus(const Context& ctx, std::string_view id, std::string_view status,
                            const std::optional<std::string>& error_text);
  // Marks the row deleted and inactive.
  Status SoftDeleteSite(const Context& ctx, std::string_view id);
  // "delete_failed" stores the error text (NULL without one); any other
  // status clears the error.
  Status MarkDeletionStatus(const Context& ctx, std::string_view id, std::string_view status,
                            const std::optional<std::string>& error_text);
  // Removes the row outright.
  Status HardDeleteSite(const Context& ctx, std::string_view id);
  // Sites not deleted.
  Result<int64_t> CountSites(const Context& ctx);

 private:
  Result<std::optional<Site>> queryOne(const Context& ctx, std::string_view where,
                                       std::string_view arg);
  Result<std::vector<Site>> queryList(const Context& ctx, const std::string& sql,
                                      const db::Params& params);
  Result<bool> countAboveZero(const Context& ctx, std::string_view sql, const db::Params& params);

  db::Querier& db_;
};

SiteRepository NewSiteRepository(db::Pool& pool);

}  // namespace tarnhold::sites
