/*
 * Reads and writes rows of the sites table, turning each row read into a Site. Lookups and lists
 * build their SELECT through SelectSites and pass through queryOne or queryList to ScanSite, while
 * existence checks go through countAboveZero. Each write runs one statement, hands caller values
 * over as numbered parameters and returns a database error through TRY. Removal has two phases:
 * SoftDeleteSite stamps deleted_at, which hides the row from the live lookups, and
 * MarkDeletionStatus records how the clean-up went, which decides whether the deletion
 * reconciler's query picks the row again.
 */
#include "sites/site_repository.h"

#include <chrono>

#include <fmt/core.h>

#include "db/row_reader.h"

namespace tarnhold::sites {
namespace {

// The site columns, in the order of the table and of Site's fields. Every
// read selects exactly these and ScanSite reads them in this order.
constexpr std::string_view kSiteColumns =
    "id, domain, owner_id, stack, php_version, node_port, docroot, log_dir, ssl_enabled, "
    "ssl_cert_path, ssl_key_path, aliases, is_active, config_hash, last_generated_at, "
    "config_status, config_error, last_applied_at, created_at, updated_at, deleted_at";

// The tail becomes part of the SQL text, so it must be fixed text with values left as
// placeholders; fmt does not interpret a "$1" or brace inside an argument.
std::string SelectSites(std::string_view tail) {
  return fmt::format("SELECT {} FROM sites {}", kSiteColumns, tail);
}

using TimePoint = std::chrono::system_clock::time_point;

// Reads one row of the site columns.
Result<Site> ScanSite(const db::Rows& rows, int row) {
  // The reader advances one column per call, so these statements cannot be reordered or skipped
  // without shifting every later field. A new column goes at the same position here and in
  // kSiteColumns.
  db::RowReader r(rows, row);
  Site s;
  s.ID = r.Text();
  s.Domain = r.Text();
  s.OwnerID = r.OptText();
  s.Stack = r.Text();
  s.PHPVersion = r.Text();
  s.NodePort = TRY(r.OptInt<int>());
  s.Docroot = r.Text();
  s.LogDir = r.Text();
  s.SSLEnabled = TRY(r.Bool());
  s.SSLCertPath = r.OptText();
  s.SSLKeyPath = r.OptText();
  s.Aliases = TRY(r.TextArray());
  s.IsActive = TRY(r.Bool());
  s.ConfigHash = r.OptText();
  s.LastGeneratedAt = TRY(r.OptTime());
  s.ConfigStatus = r.Text();
  s.ConfigError = r.OptText();
  s.LastAppliedAt = TRY(r.OptTime());
  s.CreatedAt = TRY(r.Time());
  s.UpdatedAt = TRY(r.Time());
  s.DeletedAt = TRY(r.OptTime());
  TRY(r.Done());
  return s;
}

// This is the clock of the agent's process, whereas updated_at is set by the database's NOW(), so
// the two kinds of timestamp can differ slightly within one row.
TimePoint AgentNow() { return std::chrono::system_clock::now(); }

}  // namespace

SiteRepository NewSiteRepository(db::Pool& pool) { return SiteRepository(pool); }

// The times in site.CreatedAt, site.UpdatedAt and site.DeletedAt are not stored: the first two
// columns take NOW(), and deleted_at is left out of the insert.
Status SiteRepository::CreateSite(const Context& ctx, const Site& site) {
  static constexpr std::string_view kSQL =
      "INSERT INTO sites (id, domain, owner_id, stack, php_version, node_port, docroot, log_dir, "
      "ssl_enabled, ssl_cert_path, ssl_key_path, aliases, is_active, config_hash, "
      "last_generated_at, config_status, config_error, last_applied_at, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, "
      "NOW(), NOW())";
  // An empty status is stored as pending. UpdateSite has no such fallback and writes an empty
  // status as it stands.
  const std::string_view status =
      site.ConfigStatus.empty() ? std::string_view(kConfigStatusPending) : site.ConfigStatus;
  TRY(db_.Exec(
      ctx, kSQL,
      {db::Text(site.ID), db::Text(site.Domain), db::OptionalText(site.OwnerID),
       db::Text(site.Stack), db::Text(site.PHPVersion), db::OptionalInt(site.NodePort),
       db::Text(site.Docroot), db::Text(site.LogDir), db::Bool(site.SSLEnabled),
       db::OptionalText(site.SSLCertPath), db::OptionalText(site.SSLKeyPath),
       db::TextArray(site.Aliases), db::Bool(site.IsActive), db::OptionalText(site.ConfigHash),
       db::OptionalTime(site.LastGeneratedAt), db::Text(status), db::OptionalText(site.ConfigError),
       db::OptionalTime(site.LastAppliedAt)}));
  return Ok();
}

// A soft-deleted site gives nullopt here, just like an unknown id; code that works on a removed
// site needs the IncludingDeleted variant.
Result<std::optional<Site>> SiteRepository::GetSiteByID(const Context& ctx, std::string_view id) {
  return queryOne(ctx, "WHERE id = $1 AND deleted_at IS NULL", id);
}

Result<std::optional<Site>> SiteRepository::GetSiteByIDIncludingDeleted(const Context& ctx,
                                                                        std::string_view id) {
  return queryOne(ctx, "WHERE id = $1", id);
}

Result<std::optional<Site>> SiteRepository::GetSiteByDomain(const Context& ctx,
                                                            std::string_view domain) {
  return queryOne(ctx, "WHERE domain = $1 AND deleted_at IS NULL", domain);
}

Result<std::optional<Site>> SiteRepository::GetSiteByDomainAll(const Context& ctx,
                                                               std::string_view domain) {
  return queryOne(ctx, "WHERE domain = $1", domain);
}

// Soft-deleted rows count too, so a removed site still makes its domain exist for that owner. A
// nullopt owner means sites without an owner, not sites of any owner; it needs its own query
// because "owner_id = NULL" is never true in SQL.
Result<bool> SiteRepository::DomainExists(const Context& ctx, std::string_view domain,
                                          const std::optional<std::string>& owner_id) {
  if (owner_id) {
    return countAboveZero(ctx, "SELECT COUNT(*) FROM sites WHERE domain = $1 AND owner_id = $2",
                          {db::Text(domain), db::Text(*owner_id)});
  }
  return countAboveZero(ctx, "SELECT COUNT(*) FROM sites WHERE domain = $1 AND owner_id IS NULL",
                        {db::Text(domain)});
}

Result<bool> SiteRepository::DomainExistsGlobally(const Context& ctx, std::string_view domain) {
  return countAboveZero(ctx, "SELECT COUNT(*) FROM sites WHERE domain = $1", {db::Text(domain)});
}

Result<std::vector<Site>> SiteRepository::GetSitesByOwner(const Context& ctx,
                                                          std::string_view owner_id) {
  return queryList(
      ctx, SelectSites("WHERE owner_id = $1 AND deleted_at IS NULL ORDER BY created_at DESC"),
      {db::Text(owner_id)});
}

Result<std::vector<Site>> SiteRepository::ListSites(const Context& ctx, std::string_view stack) {
  std::string sql = SelectSites("WHERE deleted_at IS NULL");
  db::Params params;
  if (!stack.empty()) {
    // The placeholder number is taken before the push: with params still empty it is $1, matching
    // the value added next. A further filter written the same way would get $2.
    sql += fmt::format(" AND stack = ${}", params.size() + 1);
    params.push_back(db::Text(stack));
  }
  sql += " ORDER BY created_at DESC";
  return queryList(ctx, sql, params);
}

// Ties on created_at are broken by id, so repeated calls over unchanged rows return the same
// order.
Result<std::vector<Site>> SiteRepository::GetOtherLiveSites(const Context& ctx,
                                                            std::string_view except_id) {
  return queryList(ctx,
                   SelectSites("WHERE deleted_at IS NULL AND id <> $1 ORDER BY created_at, id"),
                   {db::Text(except_id)});
}

// Writes the whole row from the given Site, so a stale copy also puts back its old config_hash,
// config_status and config_error. The domain and deleted_at are not written: this call can neither
// rename a site nor restore a removed one.
Status SiteRepository::UpdateSite(const Context& ctx, const Site& site) {
  static constexpr std::string_view kSQL =
      "UPDATE sites SET owner_id = $2, stack = $3, php_version = $4, node_port = $5, "
      "docroot = $6, log_dir = $7, ssl_enabled = $8, ssl_cert_path = $9, ssl_key_path = $10, "
      "aliases = $11, is_active = $12, config_hash = $13, last_generated_at = $14, "
      "config_status = $15, config_error = $16, last_applied_at = $17, updated_at = NOW() "
      "WHERE id = $1";
  TRY(db_.Exec(
      ctx, kSQL,
      {db::Text(site.ID), db::OptionalText(site.OwnerID), db::Text(site.Stack),
       db::Text(site.PHPVersion), db::OptionalInt(site.NodePort), db::Text(site.Docroot),
       db::Text(site.LogDir), db::Bool(site.SSLEnabled), db::OptionalText(site.SSLCertPath),
       db::OptionalText(site.SSLKeyPath), db::TextArray(site.Aliases), db::Bool(site.IsActive),
       db::OptionalText(site.ConfigHash), db::OptionalTime(site.LastGeneratedAt),
       db::Text(site.ConfigStatus), db::OptionalText(site.ConfigError),
       db::OptionalTime(site.LastAppliedAt)}));
  return Ok();
}

Status SiteRepository::UpdateConfigHash(const Context& ctx, std::string_view id,
                                        std::string_view hash) {
  TRY(db_.Exec(ctx,
               "UPDATE sites SET config_hash = $2, last_generated_at = $3, updated_at = NOW() "
               "WHERE id = $1",
               {db::Text(id), db::Text(hash), db::Time(AgentNow())}));
  return Ok();
}

Status SiteRepository::UpdateConfigStatus(const Context& ctx, std::string_view id,
                                          std::string_view status,
                                          const std::optional<std::string>& error_text) {
  const TimePoint now = AgentNow();
  // Applied clears the old error and stamps last_applied_at. Failed stores error_text, or NULL
  // without one, and keeps the time of the last success. Any other status ignores error_text and
  // leaves the previous error in place.
  if (status == kConfigStatusApplied) {
    TRY(db_.Exec(ctx,
                 "UPDATE sites SET config_status = $2, config_error = NULL, last_applied_at = $3, "
                 "updated_at = NOW() WHERE id = $1",
                 {db::Text(id), db::Text(status), db::Time(now)}));
  } else if (status == kConfigStatusFailed) {
    TRY(db_.Exec(ctx,
                 "UPDATE sites SET config_status = $2, config_error = $3, updated_at = NOW() "
                 "WHERE id = $1",
                 {db::Text(id), db::Text(status), db::OptionalText(error_text)}));
  } else {
    TRY(db_.Exec(ctx, "UPDATE sites SET config_status = $2, updated_at = NOW() WHERE id = $1",
                 {db::Text(id), db::Text(status)}));
  }
  return Ok();
}

// Leaves config_status alone, so a site that was, say, applied now matches the reconciler's query
// (deleted_at set, status not "deleted") until its removal is recorded. A second call moves
// deleted_at forward.
Status SiteRepository::SoftDeleteSite(const Context& ctx, std::string_view id) {
  TRY(db_.Exec(ctx,
               "UPDATE sites SET deleted_at = NOW(), is_active = false, updated_at = NOW() "
               "WHERE id = $1",
               {db::Text(id)}));
  return Ok();
}

Status SiteRepository::MarkDeletionStatus(const Context& ctx, std::string_view id,
                                          std::string_view status,
                                          const std::optional<std::string>& error_text) {
  // Unlike UpdateConfigStatus, every status other than delete_failed clears config_error. Both
  // branches bump updated_at, which sends the site to the back of the reconciler's queue: with 60
  // failing sites, one pass tries 50 and the next starts with the remaining 10.
  if (status == kConfigStatusDeleteFailed) {
    TRY(db_.Exec(ctx,
                 "UPDATE sites SET config_status = $2, config_error = $3, updated_at = NOW() "
                 "WHERE id = $1",
                 {db::Text(id), db::Text(status), db::OptionalText(error_text)}));
  } else {
    TRY(db_.Exec(ctx,
                 "UPDATE sites SET config_status = $2, config_error = NULL, updated_at = NOW() "
                 "WHERE id = $1",
                 {db::Text(id), db::Text(status)}));
  }
  return Ok();
}

// Drops the row whether or not it was soft-deleted. The reconciler finds its work through these
// rows, so a site deleted here before its clean-up is done is not picked up again.
Status SiteRepository::HardDeleteSite(const Context& ctx, std::string_view id) {
  TRY(db_.Exec(ctx, "DELETE FROM sites WHERE id = $1", {db::Text(id)}));
  return Ok();
}

Result<int64_t> SiteRepository::CountSites(const Context& ctx) {
  db::Rows rows = TRY(db_.Query(ctx, "SELECT COUNT(*) FROM sites WHERE deleted_at IS NULL"));
  // COUNT(*) yields one row even when no site matches, so row 0 can be read without an empty
  // check.
  return rows.GetInt(0, 0);
}

Result<std::optional<Site>> SiteRepository::queryOne(const Context& ctx, std::string_view where,
                                                     std::string_view arg) {
  db::Rows rows = TRY(db_.Query(ctx, SelectSites(where), {db::Text(arg)}));
  // No match is a successful nullopt; a failed query or an unreadable column returns an error
  // instead, so callers can tell a missing site from a database fault.
  if (rows.empty()) return std::nullopt;
  return TRY(ScanSite(rows, 0));
}

// The SQL must select exactly kSiteColumns, as SelectSites does, because ScanSite reads by
// position. One unreadable row fails the whole list rather than shortening it, and no match gives
// an empty vector.
Result<std::vector<Site>> SiteRepository::queryList(const Context& ctx, const std::string& sql,
                                                    const db::Params& params) {
  db::Rows rows = TRY(db_.Query(ctx, sql, params));
  std::vector<Site> sites;
  sites.reserve(rows.size());
  for (int row = 0; row < rows.size(); ++row) sites.push_back(TRY(ScanSite(rows, row)));
  return sites;
}

Result<bool> SiteRepository::countAboveZero(const Context& ctx, std::string_view sql,
                                            const db::Params& params) {
  db::Rows rows = TRY(db_.Query(ctx, sql, params));
  return TRY(rows.GetInt(0, 0)) > 0;
}

}  // namespace tarnhold::sites
