#include "certs/ssl_issue_handler.h"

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
#include "base/uuid.h"
#include "certs/cert_files.h"
#include "certs/lego.h"
#include "certs/pem.h"
#include "daemon/event.h"
#include "nginx/change_lock.h"
#include "nginx/manager.h"

namespace tarnhold::certs {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kRunDeadline = 900s;
constexpr mode_t kDirMode = 0755;

std::string StringField(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The checks an upload passes before anything is written.
Status CheckUpload(const std::string& certificate, const std::string& key,
                   const std::string& ca_bundle) {
  if (auto certs = ParseCertificates(certificate); !certs)
    return Fail(Errorf(Code::kInvalidArgument, "invalid certificate: {}", certs.error().Message()));
  if (auto st = CheckPrivateKey(key); !st)
    return Fail(Errorf(Code::kInvalidArgument, "invalid private_key: {}", st.error().Message()));
  if (!ca_bundle.empty()) {
    if (auto bundle = ParseCertificates(ca_bundle); !bundle)
      return Fail(
          Errorf(Code::kInvalidArgument, "invalid ca_bundle: {}", bundle.error().Message()));
  }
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
  if (domain == paths::kLegoAccountStoreName) {
    return Fail(
        Errorf(Code::kInvalidArgument, "invalid primary_domain {}: reserved name", Quote(domain)));
  }
  return Ok();
}

std::string SslBaseDir(const Context& ctx, nginx::NginxRuntimeRepository& repo) {
  auto rt = repo.GetLocalRuntime(ctx);
  if (rt && *rt && !(*rt)->ManagedSSLPath.empty()) return (*rt)->ManagedSSLPath;
  return std::string(paths::kNginxManagedSslDir);
}

AcmeWebroot AcmeWebrootFor(const sites::Site& site, const std::string& primary_domain) {
  if (site.Docroot.empty()) {
    std::string w = JoinPath(paths::kAcmeFallbackWebrootDir, primary_domain);
    return {w, w};
  }
  // lego writes W/.well-known/acme-challenge/TOKEN and the vhost serves that
  // directory, so W is the docroot itself.
  return {site.Docroot, JoinPath(JoinPath(site.Docroot, ".well-known"), "acme-challenge")};
}

NginxVerification VerifyNginx(const Context& ctx, nginx::NginxRuntimeRepository& repo,
                              Executor* executor) {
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
  Result<NginxVerification> install(const sites::Site& site, const std::string& dir,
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
  task_ = StringField(payload_, "provisioning_task_id");
  if (!task_.empty()) {
    if (auto st = h_.prov_.UpdateTaskStatus(ctx_, task_, "processing", 0, {}); !st)
      log::Logf("[SSL] provisioning task update failed | task_id={} | error={}", task_,
                st.error().Message());
    auto steps = h_.prov_.GetStepsByTaskID(ctx_, task_);
    if (!steps) {
      log::Logf("[SSL] provisioning steps load failed | task_id={} | error={}", task_,
                steps.error().Message());
    } else {
      for (const auto& s : *steps) steps_[s.StepKey] = s.ID;
    }
  }

  std::string site_id = StringField(payload_, "site_id");
  if (site_id.empty()) return failure(Error("missing site_id in payload", Code::kInvalidArgument));
  if (!IsUUID(site_id)) {
    Error cause = site_id.size() != 36 ? Errorf("invalid UUID length: {}", site_id.size())
                                       : Error("invalid UUID format");
    return failure(Wrap(Error(cause.Message(), Code::kInvalidArgument), "invalid site_id"));
  }
  auto site = h_.siteRepo_.GetSiteByID(ctx_, site_id);
  if (!site || !*site) {
    return failure(Errorf(Code::kNotFound, "site not found: {}",
                          site ? std::string("<nil>") : site.error().Message()));
  }
  std::string ssl_base = SslBaseDir(ctx_, h_.nxRepo_);
  if (!StringField(payload_, "certificate").empty()) return installPath(**site, ssl_base);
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
    const sites::Site& site, const std::string& dir, const std::string& primary,
    const std::vector<std::string>& domains, bool upload, const std::string& fullchain,
    const std::string& cert, const std::string& key, int end_progress, int verify_progress) {
  const char* fullchain_err = upload ? "write fullchain" : "copy fullchain";
  const char* key_err = upload ? "write key" : "copy key";
  auto expires = LeafNotAfter(fullchain);
  if (!expires) return Fail(Wrap(expires.error(), fullchain_err));

  nginx::ChangeGuard guard;
  if (auto st = fs::MkdirAll(dir, kDirMode); !st) return Fail(Wrap(st.error(), "mkdir dest dir"));
  FileSet files;
  if (auto st = files.Stage(JoinPath(dir, kFullchainFile), fullchain, 0644); !st)
    return Fail(Wrap(st.error(), fullchain_err));
  if (auto st = files.Stage(JoinPath(dir, kCertFile), cert, 0644); !st) {
    if (upload) {
      log::Logf("[SSL] warning write cert.pem: {}", st.error().Message());
    } else {
      log::Logf("[SSL] warning: could not copy cert.pem: {}", st.error().Message());
    }
  }
  if (auto st = files.Stage(JoinPath(dir, kPrivkeyFile), key, 0600); !st)
    return Fail(Wrap(st.error(), key_err));
  if (auto st = files.Commit(); !st) return Fail(Wrap(st.error(), fullchain_err));

  SslCertificate row;
  row.SiteID = site.ID;
  row.Provider = row.SourceType = upload ? kProviderCustomUpload : kProviderLetsEncrypt;
  row.PrimaryDomain = primary;
  row.Domains = domains;
  row.Status = kCertStatusActive;
  row.CertificatePath = JoinPath(dir, kFullchainFile);
  row.PrivateKeyPath = JoinPath(dir, kPrivkeyFile);
  row.IssuedAt = std::chrono::system_clock::now();
  row.ExpiresAt = *expires;
  row.AutoRenew = !upload;
  auto created = h_.sslRepo_.Create(ctx_, row);
  if (!created) {
    log::Logf("[SSL] warning: could not insert ssl record: {}", created.error().Message());
  } else if (auto st = h_.sslRepo_.DisableAutoRenewExcept(ctx_, primary, created->ID); !st) {
    log::Logf("[SSL] warning: could not stop renewal of older certificates for {}: {}", primary,
              st.error().Message());
  }
  stageEnd("installation", "Installed certificate files in " + dir, end_progress);
  stageStart("verification", verify_progress);
  return VerifyNginx(ctx_, h_.nxRepo_, h_.executor_);
}

Status SslIssueHandler::Run::installPath(const sites::Site& site, const std::string& ssl_base) {
  std::string primary = StringField(payload_, "primary_domain");
  if (primary.empty()) primary = site.Domain;
  if (auto st = CheckPrimaryDomain(primary); !st) return failure(st.error());

  stageStart("validation", 5);
  std::string certificate = StringField(payload_, "certificate");
  std::string key = StringField(payload_, "private_key");
  std::string bundle = StringField(payload_, "ca_bundle");
  if (key.empty()) return failure(Error("missing private_key in payload", Code::kInvalidArgument));
  if (auto st = CheckUpload(certificate, key, bundle); !st) return failure(st.error());
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  stageEnd("validation", "Certificate payload validated", 25);

  stageStart("installation", 30);
  std::string dir = JoinPath(ssl_base, primary);
  std::string fullchain = certificate;
  if (!bundle.empty()) {
    fullchain = std::string(TrimSpace(certificate)) + "\n" + std::string(TrimSpace(bundle)) + "\n";
  }
  NginxVerification v;
  {
    KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
    auto got = install(site, dir, primary, {primary}, true, fullchain, certificate, key, 75, 80);
    if (!got) return failure(got.error());
    v = std::move(*got);
  }
  if (v.kind == NginxVerification::kInvalid)
    log::Logf("[SSL] nginx validation failed after install: {}", v.detail);
  if (v.kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] nginx reload failed: {}", v.detail);
  stageEnd("verification", v.text, 100);
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "completed", 100, {});
  log::Logf("[SSL] uploaded certificate installed for {}", primary);
  return Ok();
}

Result<std::string> SslIssueHandler::Run::runLego(const LegoRequest& req) {
  static ProcessRunner default_runner;
  Executor& exec = h_.executor_ != nullptr ? *h_.executor_ : default_runner;
  ProcessOptions opts;
  opts.argv = {"lego"};
  auto args = LegoRunArgs(DetectLegoDialect(ctx_, exec), req);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = LegoEnv();
  opts.cwd = req.path;
  opts.merge_output = true;
  auto res = exec.Run(ctx_, opts);
  std::string output = res ? res->out : "";
  log::Logf("[SSL] lego output: {}", output);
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
  log::Logf("[SSL] issuing cert for {} domains={}", primary, FormatList(domains));

  stageStart("validation", 5);
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  auto ips = LookupHost(ctx_, primary);
  if (!ips || ips->empty()) {
    return failure(Errorf(Code::kNotFound, "dns lookup failed for {}: {}", primary,
                          ips ? std::string("<nil>") : ips.error().Message()));
  }
  AcmeWebroot webroot = AcmeWebrootFor(site, primary);
  if (auto st = fs::MkdirAll(webroot.challenge_dir, kDirMode); !st)
    return failure(Wrap(st.error(), "mkdir webroot"));
  std::string data_dir = JoinPath(paths::kLegoDataDir, primary);
  (void)fs::MkdirAll(data_dir, kDirMode);
  (void)::chown(data_dir.c_str(), 0, 0);
  std::string email = StringField(payload_, "email");
  if (email.empty()) email = h_.acmeEmail_;
  stageEnd("validation",
           "Resolved " + primary + " to " + FormatList(*ips) + " and prepared ACME webroot " +
               webroot.challenge_dir,
           25);

  stageStart("issuance", 30);
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
  const std::string store(paths::kLegoAccountStore);
  if (auto st = SeedAccount(store, data_dir, email); !st)
    log::Logf("[SSL] warning: could not reuse the ACME account for {}: {}", email,
              st.error().Message());
  LegoRequest req{email, domains, webroot.webroot, data_dir};
  auto output = runLego(req);
  if (!output) return failure(output.error());
  if (auto st = SaveAccount(store, data_dir, email); !st)
    log::Logf("[SSL] warning: could not keep the ACME account for {}: {}", email,
              st.error().Message());
  stageEnd("issuance", *output, 55);

  // lego leaves D.crt (leaf and issuer) and D.key; a .pem would hold the key.
  stageStart("installation", 60);
  auto issued = ReadIssuedFiles(data_dir, primary);
  if (!issued) return failure(issued.error());
  std::string dir = JoinPath(ssl_base, primary);
  auto v =
      install(site, dir, primary, domains, false, issued->chain, issued->leaf, issued->key, 80, 85);
  if (!v) return failure(v.error());
  switch (v->kind) {
    case NginxVerification::kInvalid:
      log::Logf("[SSL] nginx validation failed: {}", v->detail);
      break;
    case NginxVerification::kReloadFailed:
      log::Logf("[SSL] nginx reload failed: {}", v->detail);
      break;
    case NginxVerification::kUnavailable:
      log::Logf("[SSL] nginx runtime not available: {}", v->detail);
      break;
    default:
      break;
  }
  stageEnd("verification", v->text, 100);
  if (!task_.empty()) (void)h_.prov_.UpdateTaskStatus(ctx_, task_, "completed", 100, {});
  if (v->kind == NginxVerification::kReloaded || v->kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] certificate issued and installed for {}", primary);
  return Ok();
}

SslIssueHandler::SslIssueHandler(db::Pool& pool, std::string node_id, std::string acme_email,
                                 Executor* executor)
    : db_(pool),
      siteRepo_(pool),
      sslRepo_(pool),
      nxRepo_(pool, std::move(node_id)),
      prov_(pool),
      acmeEmail_(std::move(acme_email)),
      executor_(executor) {}

bool SslIssueHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSslIssue || event_type == daemon::kEventSslInstall;
}

Status SslIssueHandler::Handle(const daemon::Event& event) {
  Run run(*this, event.Payload);
  return run.Execute();
}

}  // namespace tarnhold::certs
