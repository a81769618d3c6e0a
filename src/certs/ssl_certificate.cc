/*
 * Moves certificate records between SslCertificate values and rows of ssl_certificates, each
 * method running one parameterised statement and keeping nothing for the next. Optional fields
 * travel as SQL NULL in both directions, so an absent value and an empty text stay distinct. An
 * installation is recorded by three calls in order: FindInstalled, then Create when that found
 * nothing, then DisableAutoRenewExcept with the resulting id. Nothing here wraps them in a
 * transaction, so a run that stopped between two of them is completed by repeating the sequence.
 */
#include "certs/ssl_certificate.h"

#include "base/uuid.h"

namespace tarnhold::certs {

namespace {

using Clock = std::chrono::system_clock;
constexpr char kNilUUID[] = "00000000-0000-0000-0000-000000000000";

db::Param OptTime(const std::optional<SslCertificate::Time>& t) {
  return t ? db::Time(*t) : db::Null();
}

// NULL is a successful, empty result; a value that GetTime cannot read is an error and ends the
// caller's read through TRY.
Result<std::optional<SslCertificate::Time>> ReadOptTime(const db::Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return std::optional<SslCertificate::Time>();
  return std::optional<SslCertificate::Time>(TRY(rows.GetTime(r, c)));
}

// For timestamp fields that are not optional. NULL is tested first, so GetTime is asked only about
// a value that exists, and its errors still reach the caller.
Result<SslCertificate::Time> ReadTimeOrZero(const db::Rows& rows, int r, int c) {
  if (rows.IsNull(r, c)) return SslCertificate::Time{};
  return rows.GetTime(r, c);
}

}  // namespace

// Works on its own copy of the record. The caller's value gets neither the id nor the timestamps,
// so later steps must use the returned one.
Result<SslCertificate> SslRepository::Create(const Context& ctx, SslCertificate cert) {
  cert.CreatedAt = cert.UpdatedAt = Clock::now();
  if (cert.ID.empty() || cert.ID == kNilUUID) cert.ID = NewUUID();
  // The position in the parameter list is the only link between a field and its column: a new
  // column needs the column list, the placeholders and this list changed together.
  auto rows = TRY(db_.Query(
      ctx,
      "INSERT INTO ssl_certificates (id, site_id, provider, primary_domain, domains, status, "
      "certificate_path, private_key_path, issued_at, expires_at, auto_renew, "
      "last_renewal_attempt, renewal_error, source_type, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
      "RETURNING id",
      {db::Text(cert.ID), cert.SiteID ? db::Text(*cert.SiteID) : db::Null(),
       db::Text(cert.Provider), db::Text(cert.PrimaryDomain), db::TextArray(cert.Domains),
       db::Text(cert.Status), db::Text(cert.CertificatePath), db::Text(cert.PrivateKeyPath),
       OptTime(cert.IssuedAt), OptTime(cert.ExpiresAt), db::Bool(cert.AutoRenew),
       OptTime(cert.LastRenewalAttempt),
       cert.RenewalError ? db::Text(*cert.RenewalError) : db::Null(), db::Text(cert.SourceType),
       db::Time(cert.CreatedAt), db::Time(cert.UpdatedAt)}));
  // A successful single-row insert with RETURNING yields one row, so an empty result is an
  // internal error rather than a record without an id.
  if (rows.empty()) return Fail(Error("insert returned no id", Code::kInternal));
  cert.ID = std::string(rows.Get(0, 0));
  return cert;
}

// Overwrites all five values, so an absent time erases the stored one. How many rows matched is
// not looked at, so an id without a row is not reported here.
Status SslRepository::UpdatePaths(const Context& ctx, std::string_view id,
                                  std::string_view cert_path, std::string_view key_path,
                                  std::optional<SslCertificate::Time> issued_at,
                                  std::optional<SslCertificate::Time> expires_at,
                                  std::string_view status) {
  TRY(db_.Exec(ctx,
               "UPDATE ssl_certificates SET certificate_path = $2, private_key_path = $3, "
               "issued_at = $4, expires_at = $5, status = $6, updated_at = $7 WHERE id = $1",
               {db::Text(id), db::Text(cert_path), db::Text(key_path), OptTime(issued_at),
                OptTime(expires_at), db::Text(status), db::Time(Clock::now())}));
  return Ok();
}

Status SslRepository::UpdateStatus(const Context& ctx, std::string_view id, std::string_view status,
                                   const std::optional<std::string>& renewal_error) {
  // Read once, so that both columns hold the same instant.
  auto now = Clock::now();
  TRY(db_.Exec(
      ctx,
      "UPDATE ssl_certificates SET status = $2, renewal_error = $3, "
      "last_renewal_attempt = $4, updated_at = $5 WHERE id = $1",
      {db::Text(id), db::Text(status), renewal_error ? db::Text(*renewal_error) : db::Null(),
       db::Time(now), db::Time(now)}));
  return Ok();
}

Result<std::optional<std::string>> SslRepository::FindInstalled(const Context& ctx,
                                                                const SslCertificate& cert) {
  // IS NOT DISTINCT FROM treats two NULLs as equal, where = would never match them, so a record
  // without a site or an expiry can still be found. If several rows match, the newest is taken.
  auto rows = TRY(db_.Query(
      ctx,
      "SELECT id FROM ssl_certificates WHERE site_id IS NOT DISTINCT FROM $1::uuid AND "
      "provider = $2 AND primary_domain = $3 AND certificate_path = $4 AND "
      "expires_at IS NOT DISTINCT FROM $5 AND status = $6 ORDER BY created_at DESC LIMIT 1",
      {cert.SiteID ? db::Text(*cert.SiteID) : db::Null(), db::Text(cert.Provider),
       db::Text(cert.PrimaryDomain), db::Text(cert.CertificatePath), OptTime(cert.ExpiresAt),
       db::Text(cert.Status)}));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows.Get(0, 0)));
}

Status SslRepository::DisableAutoRenewExcept(const Context& ctx, std::string_view primary_domain,
                                             std::string_view keep_id) {
  // IS DISTINCT FROM false matches both true and NULL. Rows already false are left out, so their
  // updated_at keeps the time of their last real change.
  TRY(db_.Exec(ctx,
               "UPDATE ssl_certificates SET auto_renew = false, updated_at = $3 "
               "WHERE primary_domain = $1 AND id <> $2 AND auto_renew IS DISTINCT FROM false",
               {db::Text(primary_domain), db::Text(keep_id), db::Time(Clock::now())}));
  return Ok();
}

Result<std::vector<SslCertificate>> SslRepository::GetExpiringCertificates(
    const Context& ctx, std::chrono::seconds within) {
  // With within = 30 days at noon on 1 March the threshold is noon on 31 March: a row expiring a
  // second earlier is returned, one expiring exactly then is not.
  auto threshold = Clock::now() + within;
  auto rows = TRY(db_.Query(
      ctx,
      "SELECT id, provider, primary_domain, domains, status, certificate_path, private_key_path, "
      "issued_at, expires_at, auto_renew, last_renewal_attempt, renewal_error, source_type, "
      "created_at, updated_at, site_id FROM ssl_certificates "
      "WHERE auto_renew = true AND expires_at IS NOT NULL AND expires_at < $1",
      {db::Time(threshold)}));
  std::vector<SslCertificate> out;
  out.reserve(rows.size());
  // The column numbers follow the SELECT list above, where site_id comes last as 15; a column
  // inserted in the middle shifts the ones after it. A value that fails to read under TRY abandons
  // the whole list, not just its row.
  for (int r = 0; r < rows.size(); ++r) {
    SslCertificate c;
    c.ID = std::string(rows.Get(r, 0));
    c.Provider = std::string(rows.Get(r, 1));
    c.PrimaryDomain = std::string(rows.Get(r, 2));
    c.Domains = TRY(rows.GetTextArray(r, 3));
    c.Status = std::string(rows.Get(r, 4));
    c.CertificatePath = std::string(rows.Get(r, 5));
    c.PrivateKeyPath = std::string(rows.Get(r, 6));
    c.IssuedAt = TRY(ReadOptTime(rows, r, 7));
    c.ExpiresAt = TRY(ReadOptTime(rows, r, 8));
    c.AutoRenew = TRY(rows.GetBool(r, 9));
    c.LastRenewalAttempt = TRY(ReadOptTime(rows, r, 10));
    c.RenewalError = rows.GetOpt(r, 11);
    c.SourceType = std::string(rows.Get(r, 12));
    c.CreatedAt = TRY(ReadTimeOrZero(rows, r, 13));
    c.UpdatedAt = TRY(ReadTimeOrZero(rows, r, 14));
    c.SiteID = rows.GetOpt(r, 15);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tarnhold::certs
