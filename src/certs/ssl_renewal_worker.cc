#include "certs/ssl_renewal_worker.h"

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "certs/acme_webroot.h"
#include "certs/cert_files.h"
#include "certs/lego.h"
#include "certs/pem.h"
#include "certs/ssl_issue_handler.h"
#include "daemon/ticker.h"
#include "metrics/metrics.h"
#include "nginx/change_lock.h"

namespace tarnhold::certs {

namespace {

using namespace std::chrono_literals;

constexpr auto kRenewalWindow = std::chrono::days(30);
constexpr int kRenewalDays = 30;
// The same limit as an issue run; lego is killed with its process group
// when it passes.
constexpr auto kLegoDeadline = 900s;
// Beside the certificate directories in the SSL base: renewed files were
// published that nginx has not loaded yet. A leading dot: never a domain.
constexpr char kReloadPendingName[] = ".reload-pending";

std::string ReloadPendingPath(const std::string& ssl_base) {
  return JoinPath(ssl_base, kReloadPendingName);
}

}  // namespace

SslRenewalWorker::SslRenewalWorker(db::Pool& pool, int interval_seconds, std::string node_id,
                                   std::vector<std::string> site_roots, Executor& executor)
    : db_(pool),
      siteRepo_(pool),
      sslRepo_(pool),
      nxRepo_(pool, std::move(node_id)),
      interval_(interval_seconds > 0 ? interval_seconds : 86400),
      siteRoots_(std::move(site_roots)),
      executor_(executor) {}

Status SslRenewalWorker::Start(const Context& ctx) {
  log::Logf("[SslRenewal] started interval={}s", interval_.count());
  bool first = true;
  daemon::RunTicker(ctx, interval_, true, [this, &first](const Context& c) {
    auto st = runOnce(c);
    if (!c.Done()) metrics::WorkerPass("certificate_renewal", st.has_value());
    if (!st) {
      if (first) {
        log::Logf("[SslRenewal] initial run error: {}", EscapeField(st.error().Message()));
      } else {
        log::Logf("[SslRenewal] run error: {}", EscapeField(st.error().Message()));
      }
    }
    first = false;
  });
  log::Logf("[SslRenewal] shutting down");
  return Fail(ctx.Err());
}

bool SslRenewalWorker::reloadPending(const std::string& ssl_base) {
  auto st = fs::Lstat(ReloadPendingPath(ssl_base));
  // Unreadable counts as pending: one reload too many costs little.
  return !st || st->has_value();
}

bool SslRenewalWorker::reloadNginx(const Context& ctx, const std::string& ssl_base) {
  nginx::ChangeGuard guard;
  NginxVerification v = VerifyNginx(ctx, nxRepo_, executor_);
  if (v.kind != NginxVerification::kReloaded) {
    log::Logf("[SslRenewal] reload pending: {}", EscapeField(v.text));
    return false;
  }
  log::Logf("[SslRenewal] nginx reloaded with renewed certificates");
  if (auto st = fs::RemoveAll(ReloadPendingPath(ssl_base)); !st)
    log::Logf("[SslRenewal] warning: could not clear the pending reload: {}",
              EscapeField(st.error().Message()));
  return true;
}

Status SslRenewalWorker::runOnce(const Context& ctx) {
  std::string ssl_base = TRY(SslBaseDir(ctx, nxRepo_));
  // Renewed files that nginx has not loaded yet (the last pass's reload
  // failed, or the agent stopped before it) are loaded before anything else.
  if (reloadPending(ssl_base)) (void)reloadNginx(ctx, ssl_base);
  auto due = TRY(sslRepo_.GetExpiringCertificates(ctx, kRenewalWindow));
  bool installed = false;
  for (const auto& cert : due) {
    if (ctx.Done()) break;
    if (auto st = CheckPrimaryDomain(cert.PrimaryDomain); !st) {
      log::Logf("[SslRenewal] skipping certificate {}: {}", EscapeField(cert.ID),
                EscapeField(st.error().Message()));
      continue;
    }
    if (cert.CertificatePath.empty() || cert.PrivateKeyPath.empty()) {
      log::Logf("[SslRenewal] skipping {}: certificate {} has no installed paths",
                EscapeField(cert.PrimaryDomain), EscapeField(cert.ID));
      continue;
    }
    std::string output;
    auto renewed = renewOne(ctx, cert, ssl_base, &output);
    std::optional<std::string> error_text;
    if (!renewed) {
      error_text = renewed.error().Message();
      log::Logf("[SslRenewal] renew failed for {}: {} output={}", EscapeField(cert.PrimaryDomain),
                EscapeField(*error_text), EscapeField(output));
    } else {
      log::Logf("[SslRenewal] renew output for {}: {}", EscapeField(cert.PrimaryDomain),
                EscapeField(output));
      installed = installed || *renewed;
    }
    if (auto st = sslRepo_.UpdateStatus(OutcomeContext(), cert.ID, cert.Status, error_text); !st) {
      log::Logf("[SslRenewal] error: could not record the attempt in ssl_certificates {} ({}): {}",
                EscapeField(cert.ID), EscapeField(cert.PrimaryDomain),
                EscapeField(st.error().Message()));
    }
  }
  // A pending reload that failed at the start of this pass waits for the
  // next one unless new files came in.
  if (installed) (void)reloadNginx(ctx, ssl_base);
  return Ok();
}

Result<bool> SslRenewalWorker::renewOne(const Context& ctx, const SslCertificate& cert,
                                        const std::string& ssl_base, std::string* output) {
  const std::string& primary = cert.PrimaryDomain;
  std::string data_dir = LegoDataDir(primary);
  std::string email = RegisteredAccountEmail(data_dir);
  if (email.empty()) {
    return Fail(Errorf(Code::kFailedPrecondition, "no ACME account registered in {}", data_dir));
  }
  TRY(CheckEmail(email));
  sites::Site site;
  if (cert.SiteID) {
    auto got = siteRepo_.GetSiteByID(ctx, *cert.SiteID);
    if (!got) return Fail(Wrap(got.error(), "read site"));
    if (*got) site = **got;
  }
  auto owner = TRY(SiteOwnerAccount(ctx, db_, site));
  TRY(CheckSiteDocroot(site, owner, siteRoots_));
  auto pinned = TRY(PinnedWebroot::Prepare(
      AcmeWebrootFor(site, primary), owner ? std::optional<fs::Owner>(owner->ids) : std::nullopt));
  std::vector<std::string> domains;
  for (const auto& d : cert.Domains)
    if (!d.empty()) domains.push_back(d);
  if (domains.empty()) domains.push_back(primary);

  Executor& exec = executor_;
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
  ProcessOptions opts;
  opts.argv = {"lego"};
  auto args =
      LegoRenewArgs(DetectLegoDialect(ctx, exec),
                    LegoRequest{email, domains, pinned->LegoWebroot(), data_dir}, kRenewalDays);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = LegoEnv();
  opts.cwd = data_dir;
  opts.merge_output = true;
  auto res = exec.Run(ctx.WithTimeout(kLegoDeadline), opts);
  pinned.reset();
  // The error is the process error alone, as the failure line prints it.
  if (!res) return Fail(res.error());
  *output = res->out;
  if (!res->Success()) return Fail(Error(res->Describe()));

  std::string dir = CertDir(ssl_base, primary);
  std::string fullchain_path = dir + "/" + kFullchainFile;
  std::string key_path = dir + "/" + kPrivkeyFile;
  IssuedFiles issued = TRY(ReadIssuedFiles(data_dir, primary));
  auto expires = TRY_CTX(LeafNotAfter(issued.chain), "copy fullchain");
  auto current = ReadFile(fullchain_path);
  if (current && *current == issued.chain) {
    // Installed by an earlier pass that could not record it: the row would
    // otherwise keep the old expiry and stay due for ever.
    if (cert.ExpiresAt != expires)
      TRY_CTX(sslRepo_.UpdatePaths(OutcomeContext(), cert.ID, fullchain_path, key_path,
                                   std::chrono::system_clock::now(), expires, cert.Status),
              "record renewed certificate");
    return false;
  }
  {
    nginx::ChangeGuard guard;
    UniqueFd base = TRY_CTX(OpenSslBase(ssl_base), "mkdir dest dir");
    // Marked before the files change, so that no way out between here and
    // a successful reload loses it.
    TRY_CTX(fs::WriteFileAtomicAt(base.get(), kReloadPendingName, primary + "\n", 0600,
                                  std::nullopt, ReloadPendingPath(ssl_base)),
            "mark reload pending");
    TRY(PublishCertSet(base.get(), primary,
                       {{kFullchainFile, issued.chain, 0644, "copy fullchain"},
                        {kCertFile, issued.leaf, 0644, "copy cert"},
                        {kPrivkeyFile, issued.key, 0600, "copy key"}},
                       dir));
  }
  TRY_CTX(sslRepo_.UpdatePaths(OutcomeContext(), cert.ID, fullchain_path, key_path,
                               std::chrono::system_clock::now(), expires, cert.Status),
          "record renewed certificate");
  return true;
}

}  // namespace tarnhold::certs
