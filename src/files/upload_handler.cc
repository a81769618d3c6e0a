#include "files/upload_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "files/place.h"
#include "files/upload_paths.h"

namespace tarnhold::files {

namespace payload = daemon::payload;

namespace {

constexpr auto kUploadDeadline = std::chrono::minutes(10);
constexpr auto kRecordDeadline = std::chrono::seconds(3);
constexpr auto kRecordTTL = std::chrono::seconds(86400);

// Runs fn when the scope ends, on every way out.
template <class F>
class Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  ~Cleanup() { fn_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F fn_;
};

}  // namespace

Result<fileUploadTask> parseFileUploadTask(const daemon::Event& event) {
  const nlohmann::json& p = event.Payload;
  fileUploadTask t;
  t.TaskID = payload::String(p, "task_id");
  if (t.TaskID.empty()) t.TaskID = event.ID;
  t.SiteID = payload::String(p, "site_id");
  t.UploadID = payload::String(p, "upload_id");
  t.TmpPath = payload::String(p, "tmp_path");
  t.TargetRelativePath = payload::String(p, "target_relative_path");
  t.OriginalFilename = payload::String(p, "original_filename");
  auto size = payload::Int(p, "size");
  if (t.SiteID.empty()) return Fail(Error("missing site_id", Code::kInvalidArgument));
  if (t.UploadID.empty()) return Fail(Error("missing upload_id", Code::kInvalidArgument));
  if (t.TmpPath.empty()) return Fail(Error("missing tmp_path", Code::kInvalidArgument));
  if (t.OriginalFilename.empty())
    return Fail(Error("missing original_filename", Code::kInvalidArgument));
  // A size that does not fit 64 bits cannot be compared: refused like a
  // negative one.
  if (!size || *size < 0) return Fail(Error("invalid size", Code::kInvalidArgument));
  t.Size = *size;
  return t;
}

bool FileUploadHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventFileUploadRequested ||
         event_type == daemon::kEventFileArchiveRequested;
}

Status FileUploadHandler::Handle(const daemon::Event& event) {
  if (event.Type == daemon::kEventFileArchiveRequested) return handleArchive(event);
  return handleUpload(event);
}

void FileUploadHandler::writeRecord(const std::string& key, const std::string& status,
                                    std::vector<std::pair<std::string, std::string>> fields,
                                    const char* warning_tag, const std::string& task_id) {
  Context ctx = Context::Background().WithTimeout(kRecordDeadline);
  if (auto st = redis_->HSet(ctx, key, fields); !st) {
    log::Logf("{} status update warning | task_id={} | error={}", warning_tag, EscapeField(task_id),
              EscapeField(st.error().Message()));
    return;
  }
  std::string logs = key + ":logs";
  (void)redis_->RPush(ctx, logs, {FormatRFC3339(std::chrono::system_clock::now()) + " " + status});
  (void)redis_->Expire(ctx, key, kRecordTTL);
  (void)redis_->Expire(ctx, logs, kRecordTTL);
}

void FileUploadHandler::updateTask(const std::string& status, const std::string& error_text,
                                   const std::string& final_path, const fileUploadTask& task) {
  if (!redis_ || task.TaskID.empty()) return;
  std::vector<std::pair<std::string, std::string>> fields = {
      {"status", status},
      {"task_id", task.TaskID},
      {"site_id", task.SiteID},
      {"upload_id", task.UploadID},
      {"updated_at", FormatRFC3339(std::chrono::system_clock::now())},
      {"original_name", task.OriginalFilename},
      {"size", std::to_string(task.Size)},
  };
  if (!error_text.empty()) fields.emplace_back("error", error_text);
  if (!final_path.empty()) fields.emplace_back("final_path", final_path);
  writeRecord("file_upload_task:" + task.TaskID, status, std::move(fields), "[FileUpload]",
              task.TaskID);
}

Status FileUploadHandler::fail(const Error& err, const fileUploadTask& task) {
  log::Logf("[FileUpload] failed | task_id={} | upload_id={} | error={}", EscapeField(task.TaskID),
            EscapeField(task.UploadID), EscapeField(err.Message()));
  updateTask("failed", err.Message(), "", task);
  return Fail(err);
}

Result<std::string> resolveSiteLinuxUser(db::Querier& db, const Context& ctx,
                                         const sites::Site& site) {
  if (!site.OwnerID || site.OwnerID->empty())
    return Fail(Error("site owner is missing", Code::kFailedPrecondition));
  auto rt = db.Query(ctx,
                     "SELECT system_username FROM account_runtime "
                     "WHERE account_id = $1 AND deleted_at IS NULL LIMIT 1",
                     {db::Text(*site.OwnerID)});
  if (!rt) return Fail(Wrap(rt.error(), "lookup account runtime"));
  if (!rt->empty() && !rt->IsNull(0, 0) && !rt->Get(0, 0).empty())
    return std::string(rt->Get(0, 0));
  auto ua = db.Query(ctx, "SELECT username FROM user_account WHERE id = $1 AND deleted_at IS NULL",
                     {db::Text(*site.OwnerID)});
  if (!ua) return Fail(Wrap(ua.error(), "lookup owner username"));
  if (ua->empty())
    return Fail(Wrap(Error("no rows in result set", Code::kNotFound), "lookup owner username"));
  if (ua->IsNull(0, 0) || ua->Get(0, 0).empty())
    return Fail(Error("owner linux username is empty", Code::kFailedPrecondition));
  return std::string(ua->Get(0, 0));
}

Result<std::string> FileUploadHandler::resolveSiteLinuxUser(const Context& ctx,
                                                            const sites::Site& site) {
  return files::resolveSiteLinuxUser(db_, ctx, site);
}

Result<fs::Account> FileUploadHandler::siteAccount(const Context& ctx, const sites::Site& site) {
  std::string user = TRY(resolveSiteLinuxUser(ctx, site));
  return fs::LookupAccount(user);
}

Result<sites::Site> FileUploadHandler::loadActiveSite(const Context& ctx,
                                                      const std::string& site_id) {
  std::string id = TRY_CTX(payload::ParseUUID(site_id), "invalid site_id");
  auto site = siteRepo_.GetSiteByID(ctx, id);
  if (!site) return Fail(Wrap(site.error(), "load site"));
  if (!*site) return Fail(Error("site not found", Code::kNotFound));
  if (!(*site)->IsActive) return Fail(Error("site is inactive", Code::kFailedPrecondition));
  return std::move(**site);
}

Status FileUploadHandler::handleUpload(const daemon::Event& event) {
  Context ctx = Context::Background().WithTimeout(kUploadDeadline);
  fileUploadTask task = TRY(parseFileUploadTask(event));
  log::Logf("[FileUpload] processing | task_id={} | site_id={} | upload_id={} | file={} | size={}",
            EscapeField(task.TaskID), EscapeField(task.SiteID), EscapeField(task.UploadID),
            EscapeField(task.OriginalFilename), task.Size);
  updateTask("processing", "", "", task);

  // The spool entry goes on every way out from here; after a move it is
  // already gone. Only an entry the payload names exactly is ever removed.
  Cleanup spool_cleanup([&task] {
    if (!isOwnSpoolEntry(task.TmpPath, task.UploadID)) return;
    std::string entry = std::string(paths::kUploadSpoolDir) + "/" + task.UploadID;
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
      log::Logf("[FileUpload] temp cleanup warning | task_id={} | path={} | error={}",
                EscapeField(task.TaskID), EscapeField(task.TmpPath),
                EscapeField(Error::FromErrno("remove " + entry, errno).Message()));
  });

  if (auto st = runUpload(ctx, task); !st) return fail(st.error(), task);
  return Ok();
}

Status FileUploadHandler::runUpload(const Context& ctx, const fileUploadTask& task) {
  sites::Site site = TRY(loadActiveSite(ctx, task.SiteID));
  // Known before anything moves, so an unknown account leaves no file, and
  // the owner's home is where the docroot may lie.
  fs::Account account = TRY(siteAccount(ctx, site));
  TRY(fs::CheckSitePath("docroot", site.Docroot, account.home, siteRoots_));
  SiteDocroot docroot = TRY_CTX(openDocroot(site.Docroot), "docroot check");
  SpoolFile spool = TRY(safeTempUploadPath(task.TmpPath, task.UploadID));
  TRY(validateUploadSize(spool, task.Size));
  TargetDir dir = TRY(safeExistingDir(docroot, task.TargetRelativePath));
  TRY(validateBaseName(task.OriginalFilename));
  TRY(validateFinalUploadPath(dir, task.OriginalFilename));
  std::string dest = dir.path + "/" + task.OriginalFilename;

  UniqueFd placed = TRY_CTX(moveFileAtomicOrCopy(spool, dir, task.OriginalFilename,
                                                 creatorFor(docroot, dir, account.ids)),
                            "move uploaded file");
  if (auto st = applyUploadPermissions(dir, placed.get(), dest, account.ids); !st) {
    if (::unlinkat(dir.fd.get(), task.OriginalFilename.c_str(), 0) != 0 && errno != ENOENT)
      log::Logf("[FileUpload] final cleanup warning | task_id={} | path={} | error={}",
                EscapeField(task.TaskID), EscapeField(dest),
                EscapeField(Error::FromErrno("remove " + dest, errno).Message()));
    return Fail(st.error());
  }
  log::Logf("[FileUpload] completed | task_id={} | final_path={}", EscapeField(task.TaskID),
            EscapeField(dest));
  updateTask("completed", "", dest, task);
  return Ok();
}

}  // namespace tarnhold::files
