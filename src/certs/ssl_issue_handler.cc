#include "certs/ssl_issue_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "base/resolve.h"
#include "certs/acme_webroot.h"
#include "certs/cert_files.h"
#include "certs/lego.h"
#include "certs/pem.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "nginx/change_lock.h"
#include "nginx/manager.h"

namespace tarnhold::certs {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kRunDeadline = 900s;
constexpr mode_t kDirMode = 0755;

// The checks an upload passes before anything is written. "certificate" and
// "ca_bundle" are published world-readable, so they may hold certificates
// and nothing else.
Status CheckUpload(const std::string& certificate, const std::string& key,
                   const std::string& ca_bundle) {
  auto check_certs = [](const std::string& text, const char* what) -> Status {
    auto invalid = [&](const Error& err) {
      return Fail(Errorf(Code::kInvalidArgument, "invalid {}: {}", what, err.Message()));
    };
    if (auto st = CheckCertificateText(text, what); !st) return invalid(st.error());
    // The expiry must read too: renewal and the panel go by it.
    if (auto certs = ParseCertificates(text); !certs) return invalid(certs.error());
    return Ok();
  };
  TRY(check_certs(certificate, "certificate"));
  if (auto st = CheckPrivateKey(key); !st)
    return Fail(Errorf(Code::kInvalidArgument, "invalid private_key: {}", st.error().Message()));
  if (!ca_bundle.empty()) TRY(check_certs(ca_bundle, "ca_bundle"));
  auto match = KeyMatchesCertificate(certificate, key);
  if (!match || !*match)
    return Fail(Error("certificate and private key do not match", Code::kInvalidArgument));
  return Ok();
}

}  // namespace

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

Status CheckPrimaryDomain(const std::string& domain) {
  TRY(CheckPathElement(domain, "primary_domain"));
  // A host name never starts with a dot; the staging directories do.
  if (domain.starts_with('.')) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid primary_domain {}: starts with a dot",
                       Quote(domain)));
  }
  if (domain == paths::kLegoAccountStoreName) {
    return Fail(
        Errorf(Code::kInvalidArgument, "invalid primary_domain {}: reserved name", Quote(domain)));
  }
  return Ok();
}

std::string CertDir(const std::string& ssl_base, const std::string& primary) {
  return JoinPath(ssl_base, primary);
}

std::string LegoDataDir(const std::string& primary) {
  return JoinPath(paths::kLegoDataDir, primary);
}

std::string SslBaseDir(const Context& ctx, nginx::NginxRuntimeRepository& repo) {
  auto rt = repo.GetLocalRuntime(ctx);
  if (rt && *rt && !(*rt)->ManagedSSLPath.empty()) return (*rt)->ManagedSSLPath;
  return std::string(paths::kNginxManagedSslDir);
}

NginxVerification VerifyNginx(const Context& ctx, nginx::NginxRuntimeRepository& repo,
                              Executor& executor) {
  NginxVerification v;
  auto rt = repo.GetLocalRuntime(ctx);
  if (!rt || !*rt || !(*rt)->IsInstalled) {
    v.kind = NginxVerification::kUnavailable;
    v.text = "Certificate installed; nginx runtime is not available";
    v.detail = rt ? "<nil>" : rt.error().Message();
    return v;
  }
  nginx::Manager mgr = nginx::managerFromRecord(**rt, executor);
  nginx::ValidationResult valid = mgr.ValidateConfig(ctx);
  if (!valid.Valid) {
    v.kind = NginxVerification::kInvalid;
    v.detail = FormatList(valid.Errors);
    v.text = "Certificate installed, but nginx validation failed: " + v.detail;
    return v;
  }
  nginx::ReloadResult reload = mgr.ReloadConfig(ctx);
  if (!reload.Success) {
    v.kind = NginxVerification::kReloadFailed;
    v.detail = reload.ErrorOutput;
    v.text = "Certificate installed, but nginx reload failed: " + reload.ErrorOutput;
    return v;
  }
  v.kind = NginxVerification::kReloaded;
  v.text = "Certificate installed and nginx reloaded";
  return v;
}

// One event's run: the task bookkeeping and both paths.
class SslIssueHandler::Run {
 public:
  Run(SslIssueHandler& h, const json& payload)
      : h_(h), payload_(payload), ctx_(Context::Background().WithTimeout(kRunDeadline)) {}

  Status Execute();

 private:
  void stageStart(const std::string& name, int progress);
  void stageEnd(const std::string& name, const std::string& output, int progress);
  Status failure(Error err);

  Status installPath(const sites::Site& site, const std::string& ssl_base);
  Status issuePath(const sites::Site& site, const std::string& ssl_base);
  Status checkDomainOwner(const sites::Site& site, const std::string& primary);
  // Writes the files, records the row and verifies nginx under the nginx
  // change lock; returns the verification outcome.
  Result<NginxVerification> install(const sites::Site& site, const std::string& ssl_base,
                                    const std::string& primary,
                                    const std::vector<std::string>& domains, bool upload,
                                    const std::string& fullchain, const std::string& cert,
                                    const std::string& key, int end_progress, int verify_progress);
  Result<std::string> runLego(const LegoRequest& req);

  SslIssueHandler& h_;
  const json& payload_;
  Context ctx_;
  std::string task_;
  std::map<std::string, std::string> steps_;
  int progress_ = 0;
  std::string step_;
};

void SslIssueHandler::Run::stageStart(const std::string& name, int progress) {
  progress_ = progress;
  auto it = steps_.find(name);
  step_ = it == steps_.end() ? "" : it->second;
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "processing", progress, {});
  if (!step_.empty()) (void)h_.prov_.UpdateStepStatus(ctx_, step_, "processing", 50, "", {});
}

void SslIssueHandler::Run::stageEnd(const std::string& name, const std::string& output,
                                    int progress) {
  if (auto it = steps_.find(name); it != steps_.end())
    (void)h_.prov_.UpdateStepStatus(ctx_, it->second, "completed", 100, output, {});
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "processing", progress, {});
  progress_ = progress;
  step_.clear();
}

Status SslIssueHandler::Run::failure(Error err) {
  if (!task_.empty()) {
    std::string text = err.Message();
    if (!step_.empty()) (void)h_.prov_.UpdateStepStatus(ctx_, step_, "failed", 0, "", text);
    (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "failed", progress_, text);
  }
  return Fail(std::move(err));
}

Status SslIssueHandler::Run::Execute() {
  task_ = daemon::payload::String(payload_, "provisioning_task_id");
  if (!task_.empty()) {
    if (auto st = h_.prov_.UpdateTaskStatus(ctx_, task_, "processing", 0, {}); !st)
      log::Logf("[SSL] provisioning task update failed | task_id={} | error={}", EscapeField(task_),
                EscapeField(st.error().Message()));
    auto steps = h_.prov_.GetStepsByTaskID(ctx_, task_);
    if (!steps) {
      log::Logf("[SSL] provisioning steps load failed | task_id={} | error={}", EscapeField(task_),
                EscapeField(steps.error().Message()));
    } else {
      for (const auto& s : *steps) steps_[s.StepKey] = s.ID;
    }
  }

  auto site_id = daemon::payload::UUID(payload_, "site_id", "missing site_id in payload");
  if (!site_id) return failure(site_id.error());
  auto site = h_.siteRepo_.GetSiteByID(ctx_, *site_id);
  if (!site || !*site) {
    return failure(Errorf(Code::kNotFound, "site not found: {}",
                          site ? std::string("<nil>") : site.error().Message()));
  }
  std::string ssl_base = SslBaseDir(ctx_, h_.nxRepo_);
  if (!daemon::payload::String(payload_, "certificate").empty())
    return installPath(**site, ssl_base);
  return issuePath(**site, ssl_base);
}

Status SslIssueHandler::Run::checkDomainOwner(const sites::Site& site, const std::string& primary) {
  auto owner = h_.siteRepo_.GetSiteByDomain(ctx_, primary);
  if (!owner) return Fail(Wrap(owner.error(), "look up primary_domain owner"));
  if (*owner && (*owner)->ID != site.ID) {
    return Fail(
        Errorf(Code::kPermissionDenied, "primary_domain {} belongs to another site", primary));
  }
  return Ok();
}

Result<NginxVerification> SslIssueHandler::Run::install(
    const sites::Site& site, const std::string& ssl_base, const std::string& primary,
    const std::vector<std::string>& domains, bool upload, const std::string& fullchain,
    const std::string& cert, const std::string& key, int end_progress, int verify_progress) {
  const char* fullchain_err = upload ? "write fullchain" : "copy fullchain";
  const char* key_err = upload ? "write key" : "copy key";
  auto expires = LeafNotAfter(fullchain);
  if (!expires) return Fail(Wrap(expires.error(), fullchain_err));
  const std::string dir = CertDir(ssl_base, primary);

  nginx::ChangeGuard guard;
  auto base = OpenSslBase(ssl_base);
  if (!base) return Fail(Wrap(base.error(), "mkdir dest dir"));
  // One set: a failure leaves the installed certificate whole, so cert.pem
  // fails the run too instead of being skipped.
  const std::vector<CertFile> files = {
      {kFullchainFile, fullchain, 0644, fullchain_err},
      {kCertFile, cert, 0644, upload ? "write cert.pem" : "copy cert.pem"},
      {kPrivkeyFile, key, 0600, key_err},
  };
  TRY(PublishCertSet(base->get(), primary, files, dir));

  SslCertificate row;
  row.SiteID = site.ID;
  row.Provider = row.SourceType = upload ? kProviderCustomUpload : kProviderLetsEncrypt;
  row.PrimaryDomain = primary;
  row.Domains = domains;
  row.Status = kCertStatusActive;
  row.CertificatePath = dir + "/" + kFullchainFile;
  row.PrivateKeyPath = dir + "/" + kPrivkeyFile;
  row.IssuedAt = std::chrono::system_clock::now();
  row.ExpiresAt = *expires;
  row.AutoRenew = !upload;
  auto created = h_.sslRepo_.Create(ctx_, row);
  if (!created) {
    log::Logf("[SSL] warning: could not insert ssl record: {}",
              EscapeField(created.error().Message()));
  } else if (auto st = h_.sslRepo_.DisableAutoRenewExcept(ctx_, primary, created->ID); !st) {
    log::Logf("[SSL] warning: could not stop renewal of older certificates for {}: {}",
              EscapeField(primary), EscapeField(st.error().Message()));
  }
  stageEnd("installation", "Installed certificate files in " + dir, end_progress);
  stageStart("verification", verify_progress);
  return VerifyNginx(ctx_, h_.nxRepo_, h_.executor_);
}

Status SslIssueHandler::Run::installPath(const sites::Site& site, const std::string& ssl_base) {
  std::string primary = daemon::payload::String(payload_, "primary_domain");
  if (primary.empty()) primary = site.Domain;
  if (auto st = CheckPrimaryDomain(primary); !st) return failure(st.error());

  stageStart("validation", 5);
  std::string certificate = daemon::payload::String(payload_, "certificate");
  std::string key = daemon::payload::String(payload_, "private_key");
  std::string bundle = daemon::payload::String(payload_, "ca_bundle");
  if (key.empty()) return failure(Error("missing private_key in payload", Code::kInvalidArgument));
  if (auto st = CheckUpload(certificate, key, bundle); !st) return failure(st.error());
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  stageEnd("validation", "Certificate payload validated", 25);

  stageStart("installation", 30);
  std::string fullchain = certificate;
  if (!bundle.empty()) {
    fullchain = std::string(TrimSpace(certificate)) + "\n" + std::string(TrimSpace(bundle)) + "\n";
  }
  NginxVerification v;
  {
    KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
    auto got =
        install(site, ssl_base, primary, {primary}, true, fullchain, certificate, key, 75, 80);
    if (!got) return failure(got.error());
    v = std::move(*got);
  }
  if (v.kind == NginxVerification::kInvalid)
    log::Logf("[SSL] nginx validation failed after install: {}", EscapeField(v.detail));
  if (v.kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] nginx reload failed: {}", EscapeField(v.detail));
  stageEnd("verification", v.text, 100);
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "completed", 100, {});
  log::Logf("[SSL] uploaded certificate installed for {}", EscapeField(primary));
  return Ok();
}

Result<std::string> SslIssueHandler::Run::runLego(const LegoRequest& req) {
  Executor& exec = h_.executor_;
  ProcessOptions opts;
  opts.argv = {"lego"};
  auto args = LegoRunArgs(DetectLegoDialect(ctx_, exec), req);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = LegoEnv();
  opts.cwd = req.path;
  opts.merge_output = true;
  auto res = exec.Run(ctx_, opts);
  std::string output = res ? res->out : "";
  log::Logf("[SSL] lego output: {}", EscapeField(output));
  if (!res)
    return Fail(Errorf(Code::kUnavailable, "lego command failed: {} | output: {}",
                       res.error().Message(), output));
  if (!res->Success())
    return Fail(Errorf(Code::kUnavailable, "lego command failed: {} | output: {}", res->Describe(),
                       output));
  return output;
}

Status SslIssueHandler::Run::issuePath(const sites::Site& site, const std::string& ssl_base) {
  std::vector<std::string> domains;
  if (auto it = payload_.find("domains"); it != payload_.end()) domains = ReadDomains(*it);
  if (domains.empty()) {
    if (!site.Domain.empty()) domains.push_back(site.Domain);
    for (const auto& a : site.Aliases)
      if (!a.empty()) domains.push_back(a);
  }
  std::string primary = domains.empty() ? "" : domains.front();
  if (auto st = CheckPrimaryDomain(primary); !st) return failure(st.error());
  log::Logf("[SSL] issuing cert for {} domains={}", EscapeField(primary),
            EscapeField(FormatList(domains)));

  stageStart("validation", 5);
  std::string email = daemon::payload::String(payload_, "email");
  if (email.empty()) email = h_.acmeEmail_;
  if (auto st = CheckEmail(email); !st) return failure(st.error());
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  auto owner = SiteOwnerAccount(ctx_, h_.db_, site);
  if (!owner) return failure(owner.error());
  if (auto st = CheckSiteDocroot(site, *owner, h_.siteRoots_); !st) return failure(st.error());
  auto ips = LookupHost(ctx_, primary);
  if (!ips || ips->empty()) {
    return failure(Errorf(Code::kNotFound, "dns lookup failed for {}: {}", primary,
                          ips ? std::string("<nil>") : ips.error().Message()));
  }
  AcmeWebroot webroot = AcmeWebrootFor(site, primary);
  auto pinned = PinnedWebroot::Prepare(
      webroot, *owner ? std::optional<fs::Owner>((*owner)->ids) : std::nullopt);
  if (!pinned) return failure(pinned.error());
  std::string data_dir = LegoDataDir(primary);
  if (fs::MkdirAll(data_dir, kDirMode)) {
    if (auto dir = fs::OpenNoLinks(data_dir, O_RDONLY | O_DIRECTORY); dir)
      (void)fs::Chown(dir->get(), fs::Owner{0, 0}, data_dir);
  }
  stageEnd("validation",
           "Resolved " + primary + " to " + FormatList(*ips) + " and prepared ACME webroot " +
               webroot.display,
           25);

  stageStart("issuance", 30);
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
  const std::string store(paths::kLegoAccountStore);
  if (auto st = SeedAccount(store, data_dir, email); !st)
    log::Logf("[SSL] warning: could not reuse the ACME account for {}: {}", EscapeField(email),
              EscapeField(st.error().Message()));
  LegoRequest req{email, domains, (*pinned)->LegoWebroot(), data_dir};
  auto output = runLego(req);
  if (!output) return failure(output.error());
  if (auto st = SaveAccount(store, data_dir, email); !st)
    log::Logf("[SSL] warning: could not keep the ACME account for {}: {}", EscapeField(email),
              EscapeField(st.error().Message()));
  pinned->reset();
  stageEnd("issuance", *output, 55);

  // lego leaves D.crt (leaf and issuer) and D.key; a .pem would hold the key.
  stageStart("installation", 60);
  auto issued = ReadIssuedFiles(data_dir, primary);
  if (!issued) return failure(issued.error());
  auto v = install(site, ssl_base, primary, domains, false, issued->chain, issued->leaf,
                   issued->key, 80, 85);
  if (!v) return failure(v.error());
  switch (v->kind) {
    case NginxVerification::kInvalid:
      log::Logf("[SSL] nginx validation failed: {}", EscapeField(v->detail));
      break;
    case NginxVerification::kReloadFailed:
      log::Logf("[SSL] nginx reload failed: {}", EscapeField(v->detail));
      break;
    case NginxVerification::kUnavailable:
      log::Logf("[SSL] nginx runtime not available: {}", EscapeField(v->detail));
      break;
    default:
      break;
  }
  stageEnd("verification", v->text, 100);
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "completed", 100, {});
  if (v->kind == NginxVerification::kReloaded || v->kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] certificate issued and installed for {}", EscapeField(primary));
  return Ok();
}

SslIssueHandler::SslIssueHandler(db::Pool& pool, std::string node_id, std::string acme_email,
                                 std::vector<std::string> site_roots, Executor& executor)
    : db_(pool),
      siteRepo_(pool),
      sslRepo_(pool),
      nxRepo_(pool, std::move(node_id)),
      prov_(pool),
      acmeEmail_(std::move(acme_email)),
      siteRoots_(std::move(site_roots)),
      executor_(executor) {}

bool SslIssueHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSslIssue || event_type == daemon::kEventSslInstall;
}

Status SslIssueHandler::Handle(const daemon::Event& event) {
  Run run(*this, event.Payload);
  return run.Execute();
}

}  // namespace tarnhold::certs
