// SslIssueHandler: puts a TLS certificate for a site onto the host, either
// one the user uploaded ("certificate" in the payload) or one issued over
// ACME HTTP-01 by the external client lego. The files land in the site's
// certificate directory under the runtime's managed SSL path, a row is
// added to `ssl_certificates`, and nginx is validated and reloaded so that
// a vhost already pointing at the files picks them up. When the panel
// tracks the work as an SSL provisioning task, each stage ("validation",
// "issuance", "installation", "verification") reports to its step and the
// task's progress.
//
// Nothing reaches the host before the input is checked: an upload's
// certificate and CA bundle must be CERTIFICATE blocks and nothing else
// (they are published world-readable), with the unencrypted key that belongs
// to it; a certificate's directory may not belong to another site's domain;
// the contact address must be a plain address; the site's docroot must lie
// below its owner's home or a site root. The ACME webroot is created in the
// owner's tree as the owner and handed to lego pinned (acme_webroot.h).
// Files replace as one set, so a failed run leaves the installed
// certificate as it was.
//
// Replays and outages: an event may be delivered again after a crash at any
// point. A task already "completed" is left alone; a certificate lego issued
// earlier for the same names and not yet due for renewal is installed
// instead of ordering another; files already in place are not written
// again; the certificate row of an installation is written once. When
// PostgreSQL cannot be reached the run records nothing and returns
// RetryLater, so the event comes back. Outcome writes (task and step rows,
// the certificate row) run under OutcomeContext, never the run's deadline,
// and a failed one is logged as an error naming the row.
//
// Thread safety: Handle runs concurrently for any number of events. Runs for
// one primary domain (and the renewal worker) are serialised by the domain
// lock from lego's start to the end of installation; writing the files,
// validating and reloading nginx hold the process-wide nginx change lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accounts/provisioning_service.h"
#include "base/context.h"
#include "base/process.h"
#include "certs/acme_webroot.h"
#include "certs/ssl_certificate.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "nginx/runtime.h"
#include "sites/site.h"
#include "sites/site_repository.h"

namespace tarnhold::certs {

inline constexpr std::chrono::milliseconds kIssueRunDeadline = std::chrono::seconds(900);

class SslIssueHandler : public daemon::Handler {
 public:
  // acme_email: the contact used when an event names none (ACME_EMAIL);
  // site_roots: where a site's docroot may lie besides its owner's home
  // (SITE_ROOTS).
  // run_deadline: the limit of one run's work (lego included); outcome
  // writes have a budget of their own.
  SslIssueHandler(db::Pool& pool, std::string node_id, std::string acme_email,
                  std::vector<std::string> site_roots, Executor& executor,
                  std::chrono::milliseconds run_deadline = kIssueRunDeadline);

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "ssl-issue-handler"; }

 private:
  class Run;

  db::Querier& db_;
  sites::SiteRepository siteRepo_;
  SslRepository sslRepo_;
  nginx::NginxRuntimeRepository nxRepo_;
  accounts::SslProvisioningService prov_;
  std::string acmeEmail_;
  std::vector<std::string> siteRoots_;
  Executor& executor_;
  std::chrono::milliseconds runDeadline_;
};

// The outcome of validating and reloading nginx after an install.
struct NginxVerification {
  enum Kind { kReloaded, kReloadFailed, kInvalid, kUnavailable } kind = kUnavailable;
  std::string text;    // the verification step's output
  std::string detail;  // the validation errors, reload output or lookup error
};

// Validates and reloads the host's nginx when the runtime record is usable.
// The caller holds the nginx change lock.
NginxVerification VerifyNginx(const Context& ctx, nginx::NginxRuntimeRepository& repo,
                              Executor& executor);

// The certificate directory base: the runtime's managed SSL path, or the
// default when there is no runtime or it names none. An error only when
// PostgreSQL could not be reached (then nobody knows the base).
Result<std::string> SslBaseDir(const Context& ctx, nginx::NginxRuntimeRepository& repo);

// Whether a database error means PostgreSQL could not be reached (refused,
// reset, timed out before the statement was sent): the work is to be tried
// again later, not failed. Only for errors of database calls: other code
// uses kUnavailable for its own failures.
inline bool Unreachable(const Error& err) { return err.Is(Code::kUnavailable); }

// The certificate directory of a primary domain, and lego's data directory.
std::string CertDir(const std::string& ssl_base, const std::string& primary);
std::string LegoDataDir(const std::string& primary);

// Checks a primary domain before it becomes a directory name: a single path
// element that does not start with a dot and is not the account store's
// name.
Status CheckPrimaryDomain(const std::string& domain);

// Go's %v of a list of texts: "[a b]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace tarnhold::certs
