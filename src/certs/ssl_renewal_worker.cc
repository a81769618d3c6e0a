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

Status SslRenewalWorker::runOnce(const Context& ctx) {
  auto due = TRY(sslRepo_.GetExpiringCertificates(ctx, kRenewalWindow));
  if (due.empty()) return Ok();
  std::string ssl_base = SslBaseDir(ctx, nxRepo_);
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
    if (auto st = sslRepo_.UpdateStatus(ctx, cert.ID, cert.Status, error_text); !st) {
      log::Logf("[SslRenewal] warning: could not record the attempt for {}: {}",
                EscapeField(cert.PrimaryDomain), EscapeField(st.error().Message()));
    }
  }
  if (installed) {
    nginx::ChangeGuard guard;
    NginxVerification v = VerifyNginx(ctx, nxRepo_, executor_);
    if (v.kind == NginxVerification::kReloaded) {
      log::Logf("[SslRenewal] nginx reloaded with renewed certificates");
    } else {
      log::Logf("[SslRenewal] {}", EscapeField(v.text));
    }
  }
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
  if (!res->Success()) return Fail(Error(res->Describe(), Code::kUnavailable));

  std::string dir = CertDir(ssl_base, primary);
  std::string fullchain_path = dir + "/" + kFullchainFile;
  std::string key_path = dir + "/" + kPrivkeyFile;
  IssuedFiles issued = TRY(ReadIssuedFiles(data_dir, primary));
  auto current = ReadFile(fullchain_path);
  if (current && *current == issued.chain) return false;
  auto expires = TRY_CTX(LeafNotAfter(issued.chain), "copy fullchain");
  {
    nginx::ChangeGuard guard;
    UniqueFd base = TRY_CTX(OpenSslBase(ssl_base), "mkdir dest dir");
    TRY(PublishCertSet(base.get(), primary,
                       {{kFullchainFile, issued.chain, 0644, "copy fullchain"},
                        {kCertFile, issued.leaf, 0644, "copy cert"},
                        {kPrivkeyFile, issued.key, 0600, "copy key"}},
                       dir));
  }
  TRY_CTX(sslRepo_.UpdatePaths(ctx, cert.ID, fullchain_path, key_path,
                               std::chrono::system_clock::now(), expires, cert.Status),
          "record renewed certificate");
  return true;
}

}  // namespace tarnhold::certs
