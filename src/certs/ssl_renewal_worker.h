// SslRenewalWorker: the daemon's periodic renewal of issued certificates.
// Each pass selects the rows marked for automatic renewal whose expiry is
// less than 30 days away, asks lego to renew each one in the data directory
// the issue handler left, installs what lego renewed into the certificate
// directory (files replaced as a set), records the new dates and every
// attempt on the row, and validates and reloads nginx once at the end of a
// pass that installed anything.
//
// A reload that failed is not forgotten: renewed files are marked "reload
// pending" (a file beside them in the SSL base, written before they are
// published) until a reload succeeds, and every pass starts by validating
// and reloading while the mark is there, across restarts too. Outcome
// writes on the rows run under OutcomeContext.
//
// Before lego runs, the site's docroot must lie below its owner's home or a
// site root, and the ACME webroot is prepared in the owner's tree as the
// owner and pinned for lego (acme_webroot.h).
//
// One bad row never stops the pass: a row with an unusable primary domain
// or without installed paths is skipped with a log line, and a failing
// renewal is logged and recorded on its row.
//
// Thread safety: Start runs on one daemon task, one pass and one lego run
// at a time. Renewal of a domain holds the domain lock shared with the
// issue handler; installing and reloading hold the nginx change lock.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "certs/ssl_certificate.h"
#include "db/pool.h"
#include "nginx/runtime.h"
#include "sites/site_repository.h"

namespace tarnhold::certs {

class SslRenewalWorker {
 public:
  // site_roots: where a site's docroot may lie besides its owner's home.
  SslRenewalWorker(db::Pool& pool, int interval_seconds, std::string node_id,
                   std::vector<std::string> site_roots, Executor& executor);

  // Runs a pass at once, then one per interval, until ctx ends; returns
  // the context's error.
  Status Start(const Context& ctx);
  // One pass; only a failure to read the due certificates is an error.
  Status runOnce(const Context& ctx);

 private:
  // Renews one certificate; true when new files were installed. On
  // failure, *output holds what lego printed.
  Result<bool> renewOne(const Context& ctx, const SslCertificate& cert, const std::string& ssl_base,
                        std::string* output);

  // Whether renewed files wait for a reload.
  bool reloadPending(const std::string& ssl_base);
  // Validates and reloads nginx; on success clears the pending mark.
  bool reloadNginx(const Context& ctx, const std::string& ssl_base);

  db::Querier& db_;
  sites::SiteRepository siteRepo_;
  SslRepository sslRepo_;
  nginx::NginxRuntimeRepository nxRepo_;
  std::chrono::seconds interval_;
  std::vector<std::string> siteRoots_;
  Executor& executor_;
};

}  // namespace tarnhold::certs
