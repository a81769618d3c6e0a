// The certificate record and its repository: one row of `ssl_certificates`
// per certificate the agent placed on the host, shared with the panel, which
// lists a site's certificates and their expiry.
//
// Times: every timestamp the repository writes comes from this host's clock
// and is bound as UTC (the columns are TIMESTAMP, holding UTC wall time);
// none comes from the database's NOW().
//
// Thread safety: SslCertificate is a plain value. SslRepository keeps only a
// reference to the pool, so one instance may serve concurrent callers;
// nothing is locked and two writers of one row race (last statement wins).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::certs {

inline constexpr char kProviderLetsEncrypt[] = "letsencrypt";
inline constexpr char kProviderCustomUpload[] = "custom_upload";
inline constexpr char kCertStatusActive[] = "active";

struct SslCertificate {
  using Time = std::chrono::system_clock::time_point;
  std::string ID;  // empty or the nil UUID: Create draws a new one
  std::optional<std::string> SiteID;
  std::string Provider;
  std::string PrimaryDomain;
  std::vector<std::string> Domains;
  std::string Status;
  std::string CertificatePath;  // a NULL column reads as ""
  std::string PrivateKeyPath;   // a NULL column reads as ""
  std::optional<Time> IssuedAt;
  std::optional<Time> ExpiresAt;
  bool AutoRenew = false;
  std::optional<Time> LastRenewalAttempt;
  std::optional<std::string> RenewalError;
  std::string SourceType;
  Time CreatedAt{};  // a NULL column reads as the epoch
  Time UpdatedAt{};
};

class SslRepository {
 public:
  explicit SslRepository(db::Querier& db) : db_(db) {}

  // Inserts the record, stamping CreatedAt/UpdatedAt with this host's time
  // and drawing a random id when it has none. Database errors (unique or
  // foreign-key violations included) come back unchanged.
  Result<SslCertificate> Create(const Context& ctx, SslCertificate cert);
  // Absent times write NULL; updated_at is stamped.
  Status UpdatePaths(const Context& ctx, std::string_view id, std::string_view cert_path,
                     std::string_view key_path, std::optional<SslCertificate::Time> issued_at,
                     std::optional<SslCertificate::Time> expires_at, std::string_view status);
  // Records a renewal attempt: the status, the error text (NULL when
  // absent) and last_renewal_attempt = updated_at = now.
  Status UpdateStatus(const Context& ctx, std::string_view id, std::string_view status,
                      const std::optional<std::string>& renewal_error);
  // Rows with auto_renew true whose expiry is earlier than now + within
  // (expired ones included), in the database's order, site_id included.
  // NULL paths and creation times read as empty values, so one half-filled
  // row never hides the others.
  Result<std::vector<SslCertificate>> GetExpiringCertificates(const Context& ctx,
                                                              std::chrono::seconds within);
  // The id of a row that already records this installation: the same site,
  // provider, primary domain, installed path and expiry, "active". A
  // replayed event finds the row its first run wrote instead of adding a
  // second one. nullopt when there is none.
  Result<std::optional<std::string>> FindInstalled(const Context& ctx, const SslCertificate& cert);
  // Stops renewal of every other row of the primary domain: a newer
  // certificate replaced them on the host.
  Status DisableAutoRenewExcept(const Context& ctx, std::string_view primary_domain,
                                std::string_view keep_id);

 private:
  db::Querier& db_;
};

}  // namespace tarnhold::certs
