/*
 * Carries one SSL event from its payload to a certificate in use by nginx, either installing an
 * uploaded pair or having lego obtain one. Handle builds a Run for each event, so the progress
 * state belongs to that event alone. Execute checks the payload, loads the task, its steps and the
 * site, then enters installPath or issuePath; both meet in install, which publishes the files,
 * records the row and verifies nginx. Stages are bracketed by stageStart and stageEnd, and final
 * errors go through failure. A repeated delivery reuses completed steps, identical files and the
 * existing row instead of redoing them.
 */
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
#include "sites/site_checks.h"

namespace tarnhold::certs {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr mode_t kDirMode = 0755;
// A reused certificate must still have this long to run: the renewal
// worker takes over certificates inside it.
constexpr auto kReuseMargin = std::chrono::days(30);
// Longer than any host name: refused without being quoted.
constexpr size_t kMaxName = 253;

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
  // Each text is checked by itself before the pair is compared, so a malformed certificate or key
  // is reported under its own name and not as a mismatch.
  TRY(check_certs(certificate, "certificate"));
  if (auto st = CheckPrivateKey(key); !st)
    return Fail(Errorf(Code::kInvalidArgument, "invalid private_key: {}", st.error().Message()));
  if (!ca_bundle.empty()) TRY(check_certs(ca_bundle, "ca_bundle"));
  // The comparison uses the first certificate of the text, so an upload that lists its issuer
  // before the leaf is refused here. A comparison that fails and one that says no give the same
  // answer.
  auto match = KeyMatchesCertificate(certificate, key);
  if (!match || !*match)
    return Fail(Error("certificate and private key do not match", Code::kInvalidArgument));
  return Ok();
}

// An event's payload, read and checked whole before any work starts.
struct IssueRequest {
  std::string site_id;  // canonical UUID
  bool upload = false;  // a non-empty "certificate" selects installation
  // Filled for an upload only; they stay empty when lego is to issue.
  std::string certificate, private_key, ca_bundle;
  std::string primary_domain;        // the upload's own name; empty: the site's
  // The first entry is the primary domain, which names the directories.
  std::vector<std::string> domains;  // the names to certify; empty: the site's
  std::string email;                 // empty: the configured contact
};

// A payload error and where the flow reports it: before the first stage
// (progress 0) or in "validation".
struct PayloadError {
  Error err;
  bool in_validation = false;
};

// A name from the payload that becomes a directory name, a lego argument
// and part of log lines.
Status CheckRequestedName(const std::string& name, bool primary) {
  // A name of 253 bytes passes and one of 254 is refused. The message gives the size alone, so a
  // huge name never reaches the log or the task row.
  if (name.size() > kMaxName) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid {} ({} bytes): longer than {} characters",
                       primary ? "primary_domain" : "domain", name.size(), kMaxName));
  }
  if (primary) TRY(CheckPrimaryDomain(name));
  return sites::CheckHostName(name);
}

// "provisioning_task_id": absent, null or empty for no task, else a UUID.
// An id that is no UUID names no row the failure could be reported to, so
// the event is refused before anything is touched.
Result<std::string> ReadTaskID(const json& payload) {
  const json* v = daemon::payload::Find(payload, "provisioning_task_id");
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string())
    return Fail(Error("invalid provisioning_task_id: not a string", Code::kInvalidArgument));
  const auto& text = v->get_ref<const std::string&>();
  if (text.empty()) return std::string();
  // The parsed form is returned instead of the payload's spelling, so later queries and log lines
  // use one form of the id.
  auto id = daemon::payload::ParseUUID(text);
  if (!id) return Fail(Wrap(id.error(), "invalid provisioning_task_id"));
  return *id;
}

// Stops at the first error and leaves the rest of req unread. The order matters: the upload flag
// and the names are stored before any error marked in_validation can arise, because the chosen
// path needs them to work out the primary domain before it reports that error.
std::optional<PayloadError> ReadRequest(const json& payload, IssueRequest& req) {
  auto at_start = [](Error err) { return PayloadError{std::move(err), false}; };
  auto in_validation = [](Error err) { return PayloadError{std::move(err), true}; };
  auto site_id = daemon::payload::UUID(payload, "site_id", "missing site_id in payload");
  if (!site_id) return at_start(site_id.error());
  req.site_id = *site_id;
  req.certificate = daemon::payload::String(payload, "certificate");
  req.upload = !req.certificate.empty();
  // An upload never reads "domains" or "email"; a payload carrying both a certificate and domains
  // is an installation.
  if (req.upload) {
    req.primary_domain = daemon::payload::String(payload, "primary_domain");
    if (!req.primary_domain.empty()) {
      if (auto st = CheckRequestedName(req.primary_domain, true); !st) return at_start(st.error());
    }
    req.private_key = daemon::payload::String(payload, "private_key");
    req.ca_bundle = daemon::payload::String(payload, "ca_bundle");
    if (req.private_key.empty())
      return in_validation(Error("missing private_key in payload", Code::kInvalidArgument));
    if (auto st = CheckUpload(req.certificate, req.private_key, req.ca_bundle); !st)
      return in_validation(st.error());
    return std::nullopt;
  }
  if (const json* d = daemon::payload::Find(payload, "domains")) req.domains = ReadDomains(*d);
  for (size_t i = 0; i < req.domains.size(); ++i) {
    if (auto st = CheckRequestedName(req.domains[i], i == 0); !st) return at_start(st.error());
  }
  req.email = daemon::payload::String(payload, "email");
  if (!req.email.empty()) {
    if (auto st = CheckEmail(req.email); !st) return in_validation(st.error());
  }
  return std::nullopt;
}

// The status of an SSL provisioning task; nullopt when there is no such row.
Result<std::optional<std::string>> TaskStatus(const Context& ctx, db::Querier& db,
                                              const std::string& task) {
  auto rows = TRY(
      db.Query(ctx, "SELECT status FROM ssl_provisioning_task WHERE id = $1", {db::Text(task)}));
  if (rows.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows.Get(0, 0)));
}

// What lego issued earlier for these names, when it is still good for a
// while: a replay after a crash between lego and the installation (or a
// repeated request) installs it instead of ordering another certificate.
std::optional<IssuedFiles> ReusableIssue(const std::string& data_dir, const std::string& primary,
                                         const std::vector<std::string>& domains) {
  // Every doubt leads to nullopt and so to a new order: files that cannot be read, a name not
  // covered, an expiry that does not parse.
  auto issued = ReadIssuedFiles(data_dir, primary);
  if (!issued) return std::nullopt;
  auto covers = LeafCoversNames(issued->leaf, domains);
  auto expires = LeafNotAfter(issued->leaf);
  if (!covers || !*covers || !expires) return std::nullopt;
  // With the margin of 30 days, a certificate with 31 days left is reused and one with 29 days
  // left is ordered again.
  if (*expires < std::chrono::system_clock::now() + kReuseMargin) return std::nullopt;
  return std::move(*issued);
}

// Whether dir already holds exactly these files (a replay of a run that
// installed them).
bool AlreadyInstalled(const std::string& dir, const std::vector<CertFile>& files) {
  // A file that is missing or cannot be read counts as different, which leads the caller to
  // publish the whole set again. File modes are not compared.
  for (const CertFile& f : files) {
    auto got = ReadFile(dir + "/" + f.name);
    if (!got || *got != f.data) return false;
  }
  return true;
}

}  // namespace

// Joins with single spaces inside brackets: {"a", "b"} gives "[a b]" and an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The domain becomes a directory name under both the SSL base and lego's data directory, so
// CertDir and LegoDataDir rely on this check having passed.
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

// Only an unreachable database is an error. It says nothing about the configured path, and falling
// back then could put the files where nginx does not look. Another read error, no record or an
// empty path selects the default directory.
Result<std::string> SslBaseDir(const Context& ctx, nginx::NginxRuntimeRepository& repo) {
  auto rt = repo.GetLocalRuntime(ctx);
  if (!rt && Unreachable(rt.error())) return Fail(Wrap(rt.error(), "read nginx runtime"));
  if (rt && *rt && !(*rt)->ManagedSSLPath.empty()) return (*rt)->ManagedSSLPath;
  return std::string(paths::kNginxManagedSslDir);
}

// Has no error result, because the certificate is already on disk when this runs: what goes wrong
// becomes the kind and text of the outcome, and the event can still complete. The text goes to the
// step's output and the detail to the log.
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
  // Validation comes before the reload, so a configuration that nginx rejects is never loaded and
  // the running one stays in use.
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
  // The deadline starts here and is shared by the reads, lego and nginx. Outcome writes use
  // OutcomeContext instead, so a run that has used up its time can still record its failure.
  Run(SslIssueHandler& h, const json& payload)
      : h_(h), payload_(payload), ctx_(Context::Background().WithTimeout(h.runDeadline_)) {}

  Status Execute();

 private:
  struct Step {
    std::string id;
    bool completed = false;  // by an earlier delivery of this event
  };

  // Outcome writes: their own budget; a failure is logged naming the row,
  // and an unreachable PostgreSQL turns into RetryLater.
  Status recordTask(std::string_view status, int progress,
                    const std::optional<std::string>& error = std::nullopt);
  Status recordStep(const std::string& id, std::string_view status, int progress,
                    std::string_view output,
                    const std::optional<std::string>& error = std::nullopt);
  Status stageStart(const std::string& name, int progress);
  Status stageEnd(const std::string& name, const std::string& output, int progress);
  // Reports a final error to the step and the task. A RetryLater error is
  // returned as it is, recording nothing.
  Status failure(Error err);
  // A database read's error: RetryLater when PostgreSQL was out of reach.
  static Error readError(Error err) { return Unreachable(err) ? RetryLater(err) : std::move(err); }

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
  Status recordCertificate(const SslCertificate& row);
  Result<std::string> runLego(const LegoRequest& req);

  SslIssueHandler& h_;
  // Refers to the event's payload, so the event must outlive the Run.
  const json& payload_;
  Context ctx_;
  IssueRequest req_;
  // Held back because the task has to be read and marked before an error can be recorded on it.
  std::optional<PayloadError> invalid_;
  std::string task_;
  // Keyed by the step's name, such as "validation". A name without an entry is not an error: the
  // stage runs and only the task is updated.
  std::map<std::string, Step> steps_;
  // The overall progress last set by a stage; failure writes it beside "failed" to show how far
  // the run came.
  int progress_ = 0;
  // The step that a failure is charged to. Empty between stages, when the stage has no row, and
  // when an earlier delivery completed it.
  std::string step_;
};

Status SslIssueHandler::Run::recordTask(std::string_view status, int progress,
                                        const std::optional<std::string>& error) {
  // An event without a task makes this a successful no-op, so callers need not test for one.
  if (task_.empty()) return Ok();
  auto st = h_.prov_.UpdateTaskStatus(OutcomeContext(), task_, status, progress, error);
  if (st) return Ok();
  log::Logf("[SSL] error: could not record ssl_provisioning_task {} as {} {}: {}", task_, status,
            progress, EscapeField(st.error().Message()));
  // Losing a progress update does not stop the certificate work. An unreachable database does,
  // because a later delivery can then record the outcome.
  return Unreachable(st.error()) ? Status(Fail(RetryLater(st.error()))) : Ok();
}

Status SslIssueHandler::Run::recordStep(const std::string& id, std::string_view status,
                                        int progress, std::string_view output,
                                        const std::optional<std::string>& error) {
  auto st = h_.prov_.UpdateStepStatus(OutcomeContext(), id, status, progress, output, error);
  if (st) return Ok();
  log::Logf("[SSL] error: could not record ssl_provisioning_step {} as {}: {}", id, status,
            EscapeField(st.error().Message()));
  return Unreachable(st.error()) ? Status(Fail(RetryLater(st.error()))) : Ok();
}

// A step that an earlier delivery completed is left as it is.
Status SslIssueHandler::Run::stageStart(const std::string& name, int progress) {
  progress_ = progress;
  auto it = steps_.find(name);
  // A completed step yields an empty id, so if a replay fails in this stage the task turns
  // "failed" while the step keeps its completed state.
  step_ = it == steps_.end() || it->second.completed ? "" : it->second.id;
  TRY(recordTask("processing", progress));
  // The step counts its own progress and shows 50 while it runs; the progress argument belongs to
  // the task as a whole.
  if (!step_.empty()) TRY(recordStep(step_, "processing", 50, ""));
  return Ok();
}

Status SslIssueHandler::Run::stageEnd(const std::string& name, const std::string& output,
                                      int progress) {
  if (auto it = steps_.find(name); it != steps_.end() && !it->second.completed) {
    TRY(recordStep(it->second.id, "completed", 100, output));
    // Keeps the map in line with the row, so ending the same stage again would not write it twice.
    it->second.completed = true;
  }
  progress_ = progress;
  // Work between two stages must not mark the step that has just finished as failed.
  step_.clear();
  return recordTask("processing", progress);
}

Status SslIssueHandler::Run::failure(Error err) {
  if (IsRetryLater(err)) return Fail(std::move(err));
  if (!task_.empty()) {
    std::string text = err.Message();
    // The step is written before the task. If either write finds the database unreachable, its
    // RetryLater is returned in place of err, so the event comes back and the failure is recorded
    // then.
    if (!step_.empty()) TRY(recordStep(step_, "failed", 0, "", text));
    TRY(recordTask("failed", progress_, text));
  }
  return Fail(std::move(err));
}

Status SslIssueHandler::Run::Execute() {
  // Nothing is touched, and nothing from the payload logged, before the
  // whole payload has been read and checked.
  auto task = ReadTaskID(payload_);
  if (!task) return Fail(task.error());
  task_ = *task;
  invalid_ = ReadRequest(payload_, req_);

  if (!task_.empty()) {
    auto status = TaskStatus(ctx_, h_.db_, task_);
    if (!status) {
      if (Unreachable(status.error())) return Fail(RetryLater(status.error()));
      log::Logf("[SSL] provisioning task read failed | task_id={} | error={}", task_,
                EscapeField(status.error().Message()));
    } else if (*status && **status == "completed") {
      // A redelivery of finished work ends here, before the site is read or any file is touched.
      log::Logf("[SSL] event already done: ssl_provisioning_task {} is completed", task_);
      return Ok();
    }
    TRY(recordTask("processing", 0));
    auto steps = h_.prov_.GetStepsByTaskID(ctx_, task_);
    // Without the steps the run goes on and reports to the task alone, unless the database was
    // unreachable.
    if (!steps) {
      if (Unreachable(steps.error())) return Fail(RetryLater(steps.error()));
      log::Logf("[SSL] provisioning steps load failed | task_id={} | error={}", task_,
                EscapeField(steps.error().Message()));
    } else {
      for (const auto& s : *steps) steps_[s.StepKey] = Step{s.ID, s.Status == "completed"};
    }
  }
  // No stage has started, so the task fails at progress 0 and no step is marked. An error
  // belonging to validation waits until the chosen path has started that stage.
  if (invalid_ && !invalid_->in_validation) return failure(invalid_->err);

  auto site = h_.siteRepo_.GetSiteByID(ctx_, req_.site_id);
  if (!site && Unreachable(site.error())) return Fail(RetryLater(site.error()));
  if (!site || !*site) {
    return failure(Errorf(Code::kNotFound, "site not found: {}",
                          site ? std::string("<nil>") : site.error().Message()));
  }
  auto ssl_base = SslBaseDir(ctx_, h_.nxRepo_);
  // SslBaseDir fails only when the database is unreachable, so its error is retried without a
  // further test.
  if (!ssl_base) return Fail(RetryLater(ssl_base.error()));
  if (req_.upload) return installPath(**site, *ssl_base);
  return issuePath(**site, *ssl_base);
}

// Certificate directories are named by domain alone, so without this check an event for one site
// could replace the files another site serves. A domain that no site owns is accepted.
Status SslIssueHandler::Run::checkDomainOwner(const sites::Site& site, const std::string& primary) {
  auto owner = h_.siteRepo_.GetSiteByDomain(ctx_, primary);
  if (!owner) return Fail(readError(Wrap(owner.error(), "look up primary_domain owner")));
  if (*owner && (*owner)->ID != site.ID) {
    return Fail(
        Errorf(Code::kPermissionDenied, "primary_domain {} belongs to another site", primary));
  }
  return Ok();
}

Status SslIssueHandler::Run::recordCertificate(const SslCertificate& row) {
  const Context octx = OutcomeContext();
  auto logged = [&](const Error& err, std::string_view what) -> Status {
    log::Logf("[SSL] error: could not {} the ssl_certificates row of {}: {}", what,
              row.PrimaryDomain, EscapeField(err.Message()));
    return Unreachable(err) ? Status(Fail(RetryLater(err))) : Ok();
  };
  // A replay finds the row its first run wrote.
  auto found = h_.sslRepo_.FindInstalled(octx, row);
  // Without an answer to the lookup nothing is inserted, since a blind insert could add a second
  // row for the same installation.
  if (!found) return logged(found.error(), "look up");
  std::string id;
  if (*found) {
    id = **found;
  } else {
    auto created = h_.sslRepo_.Create(octx, row);
    if (!created) return logged(created.error(), "insert");
    id = created->ID;
  }
  // Runs for a found row as well as a new one, which completes a first run that stopped between
  // the insert and this update.
  if (auto st = h_.sslRepo_.DisableAutoRenewExcept(octx, row.PrimaryDomain, id); !st)
    return logged(st.error(), "stop renewal of rows older than");
  return Ok();
}

Result<NginxVerification> SslIssueHandler::Run::install(
    const sites::Site& site, const std::string& ssl_base, const std::string& primary,
    const std::vector<std::string>& domains, bool upload, const std::string& fullchain,
    const std::string& cert, const std::string& key, int end_progress, int verify_progress) {
  const char* fullchain_err = upload ? "write fullchain" : "copy fullchain";
  const char* key_err = upload ? "write key" : "copy key";
  // Read before any lock or write, so a chain whose expiry cannot be read changes nothing on disk.
  auto expires = LeafNotAfter(fullchain);
  if (!expires) return Fail(Wrap(expires.error(), fullchain_err));
  const std::string dir = CertDir(ssl_base, primary);

  // Held until the function returns, so no other holder can change nginx between the new files and
  // the reload. Both callers already hold the domain's lock; keep that order everywhere, as taking
  // the two in reverse could deadlock.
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
  // Only the publishing is skipped for identical files. The row, the step and the verification
  // still follow, because the earlier run may have stopped before them.
  if (!AlreadyInstalled(dir, files)) TRY(PublishCertSet(base->get(), primary, files, dir));

  SslCertificate row;
  row.SiteID = site.ID;
  row.Provider = row.SourceType = upload ? kProviderCustomUpload : kProviderLetsEncrypt;
  row.PrimaryDomain = primary;
  row.Domains = domains;
  row.Status = kCertStatusActive;
  row.CertificatePath = dir + "/" + kFullchainFile;
  row.PrivateKeyPath = dir + "/" + kPrivkeyFile;
  // The time of installation, not the certificate's notBefore. It differs on a replay, which is
  // harmless because FindInstalled does not compare it; the expiry, which it does compare, comes
  // from the certificate and stays the same.
  row.IssuedAt = std::chrono::system_clock::now();
  row.ExpiresAt = *expires;
  // lego can repeat an order it made, but an uploaded certificate has to be replaced by its owner.
  row.AutoRenew = !upload;
  // The row comes before the step is closed, so a retry caused by an unreachable database repeats
  // this part while the step is still open.
  TRY(recordCertificate(row));
  TRY(stageEnd("installation", "Installed certificate files in " + dir, end_progress));
  TRY(stageStart("verification", verify_progress));
  return VerifyNginx(ctx_, h_.nxRepo_, h_.executor_);
}

Status SslIssueHandler::Run::installPath(const sites::Site& site, const std::string& ssl_base) {
  std::string primary = req_.primary_domain.empty() ? site.Domain : req_.primary_domain;
  // The name may be the site's own domain, which ReadRequest never saw.
  if (auto st = CheckPrimaryDomain(primary); !st) return failure(st.error());

  if (auto st = stageStart("validation", 5); !st) return failure(st.error());
  // Reported only now, so that the error lands on the validation step at progress 5.
  if (invalid_) return failure(invalid_->err);
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  if (auto st = stageEnd("validation", "Certificate payload validated", 25); !st)
    return failure(st.error());

  if (auto st = stageStart("installation", 30); !st) return failure(st.error());
  std::string fullchain = req_.certificate;
  // Trimming both parts leaves exactly one line break between the last END line of the certificate
  // and the first BEGIN line of the bundle, whatever white space the upload had. Without a bundle
  // the text is installed as it came.
  if (!req_.ca_bundle.empty()) {
    fullchain = std::string(TrimSpace(req_.certificate)) + "\n" +
                std::string(TrimSpace(req_.ca_bundle)) + "\n";
  }
  NginxVerification v;
  {
    // Keeps other runs for this domain out while its files and rows change, and is released before
    // the final bookkeeping.
    KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
    auto got = install(site, ssl_base, primary, {primary}, true, fullchain, req_.certificate,
                       req_.private_key, 75, 80);
    if (!got) return failure(got.error());
    v = std::move(*got);
  }
  // nginx trouble is logged and told in the step's output, yet the task still completes: the
  // certificate is in place and only nginx needs attention.
  if (v.kind == NginxVerification::kInvalid)
    log::Logf("[SSL] nginx validation failed after install: {}", EscapeField(v.detail));
  if (v.kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] nginx reload failed: {}", EscapeField(v.detail));
  if (auto st = stageEnd("verification", v.text, 100); !st) return failure(st.error());
  if (auto st = recordTask("completed", 100); !st) return failure(st.error());
  log::Logf("[SSL] uploaded certificate installed for {}", EscapeField(primary));
  return Ok();
}

Result<std::string> SslIssueHandler::Run::runLego(const LegoRequest& req) {
  Executor& exec = h_.executor_;
  ProcessOptions opts;
  opts.argv = {"lego"};
  // The dialect is detected first because the arguments are built to suit the lego command found
  // on this host.
  auto args = LegoRunArgs(DetectLegoDialect(ctx_, exec), req);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.extra_env = LegoEnv();
  opts.cwd = req.path;
  // lego's error stream joins its normal output, so the failure text below carries everything it
  // printed.
  opts.merge_output = true;
  auto res = exec.Run(ctx_, opts);
  std::string output = res ? res->out : "";
  // Logged before the result is examined, so a failed run leaves its output in the log too.
  log::Logf("[SSL] lego output: {}", EscapeField(output));
  // The first error means that no result came back from the run; the second that lego ran and
  // ended without success.
  if (!res)
    return Fail(Errorf("lego command failed: {} | output: {}", res.error().Message(), output));
  if (!res->Success())
    return Fail(Errorf("lego command failed: {} | output: {}", res->Describe(), output));
  return output;
}

Status SslIssueHandler::Run::issuePath(const sites::Site& site, const std::string& ssl_base) {
  std::vector<std::string> domains = req_.domains;
  if (domains.empty()) {
    if (!site.Domain.empty()) domains.push_back(site.Domain);
    for (const auto& a : site.Aliases)
      if (!a.empty()) domains.push_back(a);
  }
  std::string primary = domains.empty() ? "" : domains.front();
  if (auto st = CheckPrimaryDomain(primary); !st) return failure(st.error());
  log::Logf("[SSL] issuing cert for {} domains={}", EscapeField(primary),
            LogField(FormatList(domains)));

  if (auto st = stageStart("validation", 5); !st) return failure(st.error());
  if (invalid_) return failure(invalid_->err);
  // An address in the payload wins over the configured one. The check is made here because
  // ReadRequest saw only the payload's.
  std::string email = req_.email.empty() ? h_.acmeEmail_ : req_.email;
  if (auto st = CheckEmail(email); !st) return failure(st.error());
  if (auto st = checkDomainOwner(site, primary); !st) return failure(st.error());
  auto owner = SiteOwnerAccount(ctx_, h_.db_, site);
  if (!owner) return failure(readError(owner.error()));
  if (auto st = CheckSiteDocroot(site, *owner, h_.siteRoots_); !st) return failure(st.error());
  // A primary name that does not resolve could not pass the ACME challenge, so the run stops
  // before an order is spent on it. The other names are not looked up here.
  auto ips = LookupHost(ctx_, primary);
  if (!ips || ips->empty()) {
    return failure(Errorf(Code::kNotFound, "dns lookup failed for {}: {}", primary,
                          ips ? std::string("<nil>") : ips.error().Message()));
  }
  AcmeWebroot webroot = AcmeWebrootFor(site, primary);
  // Prepared for the site's own account when it has one, since the challenge files go into that
  // site's tree.
  auto pinned = PinnedWebroot::Prepare(
      webroot, *owner ? std::optional<fs::Owner>((*owner)->ids) : std::nullopt);
  if (!pinned) return failure(pinned.error());
  std::string data_dir = LegoDataDir(primary);
  // Neither a failed mkdir nor a failed chown ends the run at this point. Ownership is set through
  // the opened descriptor rather than by path.
  if (fs::MkdirAll(data_dir, kDirMode)) {
    if (auto dir = fs::OpenNoLinks(data_dir, O_RDONLY | O_DIRECTORY); dir)
      (void)fs::Chown(dir->get(), fs::Owner{0, 0}, data_dir);
  }
  if (auto st = stageEnd("validation",
                         "Resolved " + primary + " to " + FormatList(*ips) +
                             " and prepared ACME webroot " + webroot.display,
                         25);
      !st)
    return failure(st.error());

  if (auto st = stageStart("issuance", 30); !st) return failure(st.error());
  // Taken before the search for a reusable certificate: a second run for the same domain waits
  // here, then finds what the first one obtained instead of ordering again. It is held until
  // return and so covers the installation as well.
  KeyedLock lock = KeyedLock::Acquire(LockSpace::kDomain, primary);
  std::string output;
  if (ReusableIssue(data_dir, primary, domains)) {
    // Issued by an earlier run that did not get to install it (or asked for
    // again): one order per certificate.
    output = "lego not run: the certificate issued earlier for these names is still valid";
    log::Logf("[SSL] reusing the certificate issued earlier for {}", EscapeField(primary));
  } else {
    const std::string store(paths::kLegoAccountStore);
    // Losing the stored account is no reason to stop, because lego can register a new one. The
    // account is saved back only after lego succeeds.
    if (auto st = SeedAccount(store, data_dir, email); !st)
      log::Logf("[SSL] warning: could not reuse the ACME account for {}: {}", EscapeField(email),
                EscapeField(st.error().Message()));
    LegoRequest req{email, domains, (*pinned)->LegoWebroot(), data_dir};
    auto ran = runLego(req);
    if (!ran) return failure(ran.error());
    output = std::move(*ran);
    if (auto st = SaveAccount(store, data_dir, email); !st)
      log::Logf("[SSL] warning: could not keep the ACME account for {}: {}", EscapeField(email),
                EscapeField(st.error().Message()));
  }
  // The challenge is over once lego has ended, so the webroot is let go before the installation.
  // An earlier return releases it through the destructor.
  pinned->reset();
  if (auto st = stageEnd("issuance", output, 55); !st) return failure(st.error());

  // lego leaves D.crt (leaf and issuer) and D.key; a .pem would hold the key.
  if (auto st = stageStart("installation", 60); !st) return failure(st.error());
  // Read from disk in both cases, so a reused certificate and a fresh one are installed by the
  // same steps.
  auto issued = ReadIssuedFiles(data_dir, primary);
  if (!issued) return failure(issued.error());
  // On this path the task moves from 5 to 25 in validation, 30 to 55 in issuance, 60 to 80 in
  // installation and 85 to 100 in verification. The chain becomes the full-chain file and the leaf
  // alone becomes cert.pem.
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
  if (auto st = stageEnd("verification", v->text, 100); !st) return failure(st.error());
  if (auto st = recordTask("completed", 100); !st) return failure(st.error());
  // The success line is left out when nginx rejected its configuration or was unavailable,
  // although the task completes in those cases too.
  if (v->kind == NginxVerification::kReloaded || v->kind == NginxVerification::kReloadFailed)
    log::Logf("[SSL] certificate issued and installed for {}", EscapeField(primary));
  return Ok();
}

// The repositories share one pool. run_deadline is the budget of a single event, counted from the
// moment its Run is built.
SslIssueHandler::SslIssueHandler(db::Pool& pool, std::string node_id, std::string acme_email,
                                 std::vector<std::string> site_roots, Executor& executor,
                                 std::chrono::milliseconds run_deadline)
    : db_(pool),
      siteRepo_(pool),
      sslRepo_(pool),
      nxRepo_(pool, std::move(node_id)),
      prov_(pool),
      acmeEmail_(std::move(acme_email)),
      siteRoots_(std::move(site_roots)),
      executor_(executor),
      runDeadline_(run_deadline) {}

bool SslIssueHandler::CanHandle(std::string_view event_type) const {
  // Both event types take the same route: a certificate in the payload, not the type, decides
  // between installing and issuing.
  return event_type == daemon::kEventSslIssue || event_type == daemon::kEventSslInstall;
}

Status SslIssueHandler::Handle(const daemon::Event& event) {
  // A local Run leaves no progress or request data behind for the next event.
  Run run(*this, event.Payload);
  return run.Execute();
}

}  // namespace tarnhold::certs
