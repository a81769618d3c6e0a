/*
 * Takes an upload event from payload to recorded outcome and, at start-up, clears up after runs
 * that were killed. Handle passes uploads to handleUpload, which checks the payload, looks in
 * Redis for an earlier outcome, clears leftovers, lets runUpload place the file and writes the
 * result. The spool entry and the temporaries' records go only after that write, because a
 * redelivered event needs them to recognise a file it already placed. RecoverFileTasks works from
 * the same records and keeps the same order.
 */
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
#include "files/task_records.h"
#include "files/upload_paths.h"

namespace tarnhold::files {

namespace payload = daemon::payload;

namespace {

// Counted from the start of handleUpload and handed to the site and account lookups. Status writes
// do not draw on it, so an outcome can still be recorded once it has run out.
constexpr auto kUploadDeadline = std::chrono::minutes(10);

// RecoverFileTasks spells out the same prefix; if the two differed, start-up would miss the
// outcomes written under this key.
std::string UploadKey(const std::string& task_id) { return "file_upload_task:" + task_id; }

// The spool entry goes once the upload's outcome is recorded (after a link
// it is the placed file's second name). Only an entry the payload names
// exactly is ever removed.
void RemoveSpoolEntry(const std::string& task_id, const std::string& tmp_path,
                      const std::string& upload_id) {
  // handleUpload also comes here after a payload has failed its checks, so the pair is tested
  // again and a mismatch removes nothing.
  if (!isOwnSpoolEntry(tmp_path, upload_id)) return;
  std::string entry = std::string(paths::kUploadSpoolDir) + "/" + upload_id;
  // An entry already gone counts as removed, since a replay repeats this step. Other failures are
  // only logged, because the outcome is settled by then.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
    log::Logf("[FileUpload] temp cleanup warning | task_id={} | path={} | error={}",
              LogField(task_id), LogField(tmp_path),
              LogField(Error::FromErrno("remove " + ShortText(entry), errno).Message()));
}

}  // namespace

// Reports the first missing field in the order below and judges only presence and the range of
// size. The form of the values is left to validateUploadTask, whose error handleUpload records as
// a failed task, while an error from here ends the event without a status record.
Result<fileUploadTask> parseFileUploadTask(const daemon::Event& event) {
  const nlohmann::json& p = event.Payload;
  fileUploadTask t;
  t.TaskID = payload::String(p, "task_id");
  // The event's own id stands in, so the task still has a status key. Both can be empty, and
  // handleUpload then skips the Redis lookup and updateTask writes nothing.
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

// Whatever is not an archive request is run as an upload, so CanHandle must have accepted the
// event first.
Status FileUploadHandler::Handle(const daemon::Event& event) {
  if (event.Type == daemon::kEventFileArchiveRequested) return handleArchive(event);
  return handleUpload(event);
}

// upload_id is checked before tmp_path because the expected spool path is built from it. The
// target directory is not judged here; it is confined when safeExistingDir opens it.
Status validateUploadTask(const fileUploadTask& task) {
  TRY_CTX(payload::ParseUUID(task.SiteID), "invalid site_id");
  TRY(validateBaseName(task.UploadID));
  if (!isOwnSpoolEntry(task.TmpPath, task.UploadID))
    return Fail(Error("tmp_path does not match upload_id", Code::kInvalidArgument));
  return validateBaseName(task.OriginalFilename);
}

// Without Redis each delivery looks like the first, and a file placed earlier is then recognised
// by its inode alone.
Result<std::string> FileUploadHandler::priorOutcome(const std::string& key) {
  if (!redis_) return std::string();
  return ReadFinalStatus(*redis_, key);
}

// With no Redis or no task id there is nothing to write and the result is Ok, so handleUpload goes
// on to its cleanup as it does after a successful write.
Status FileUploadHandler::updateTask(const std::string& status, const std::string& error_text,
                                     const std::string& final_path, const fileUploadTask& task) {
  if (!redis_ || task.TaskID.empty()) return Ok();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"status", status},
      {"task_id", task.TaskID},
      {"site_id", task.SiteID},
      {"upload_id", task.UploadID},
      {"updated_at", FormatRFC3339(std::chrono::system_clock::now())},
      {"original_name", task.OriginalFilename},
      {"size", std::to_string(task.Size)},
  };
  // HSET leaves fields it is not given as they are, so omitting an empty error or final_path does
  // not clear a value the hash already holds.
  if (!error_text.empty()) fields.emplace_back("error", error_text);
  if (!final_path.empty()) fields.emplace_back("final_path", final_path);
  return WriteStatusRecord(*redis_, UploadKey(task.TaskID), status, fields, "[FileUpload]");
}

// Two lookups, both passing over deleted rows. A runtime row whose name is null or empty counts as
// no row: with "" there and "anna" in user_account the result is "anna".
Result<std::string> resolveSiteLinuxUser(db::Querier& db, const Context& ctx,
                                         const sites::Site& site) {
  if (!site.OwnerID || site.OwnerID->empty())
    return Fail(Error("site owner is missing", Code::kFailedPrecondition));
  auto rt = db.Query(ctx,
                     "SELECT system_username FROM account_runtime "
                     "WHERE account_id = $1 AND deleted_at IS NULL LIMIT 1",
                     {db::Text(*site.OwnerID)});
  // Transient separates an unreachable database, which hands the event back for later, from a
  // query error, which fails the task for good.
  if (!rt) return Fail(Transient(Wrap(rt.error(), "lookup account runtime")));
  if (!rt->empty() && !rt->IsNull(0, 0) && !rt->Get(0, 0).empty())
    return std::string(rt->Get(0, 0));
  auto ua = db.Query(ctx, "SELECT username FROM user_account WHERE id = $1 AND deleted_at IS NULL",
                     {db::Text(*site.OwnerID)});
  if (!ua) return Fail(Transient(Wrap(ua.error(), "lookup owner username")));
  if (ua->empty())
    return Fail(Wrap(Error("no rows in result set", Code::kNotFound), "lookup owner username"));
  if (ua->IsNull(0, 0) || ua->Get(0, 0).empty())
    return Fail(Error("owner linux username is empty", Code::kFailedPrecondition));
  return std::string(ua->Get(0, 0));
}

// The files:: prefix is needed: inside the class the bare name finds this member and hides the
// free function.
Result<std::string> FileUploadHandler::resolveSiteLinuxUser(const Context& ctx,
                                                            const sites::Site& site) {
  return files::resolveSiteLinuxUser(db_, ctx, site);
}

Result<fs::Account> FileUploadHandler::siteAccount(const Context& ctx, const sites::Site& site) {
  std::string user = TRY(resolveSiteLinuxUser(ctx, site));
  return fs::LookupAccount(user);
}

// The repository gets the id as ParseUUID returns it, not the payload's text. Its answer has two
// layers: an error means the query failed and may be worth a retry, an empty value means there is
// no such site and is final.
Result<sites::Site> FileUploadHandler::loadActiveSite(const Context& ctx,
                                                      const std::string& site_id) {
  std::string id = TRY_CTX(payload::ParseUUID(site_id), "invalid site_id");
  auto site = siteRepo_.GetSiteByID(ctx, id);
  if (!site) return Fail(Transient(Wrap(site.error(), "load site")));
  if (!*site) return Fail(Error("site not found", Code::kNotFound));
  if (!(*site)->IsActive) return Fail(Error("site is inactive", Code::kFailedPrecondition));
  return std::move(**site);
}

// An invalid payload is carried along in `valid` rather than returned at once, so that its failure
// is recorded under the task's key and its cleanup still runs.
Status FileUploadHandler::handleUpload(const daemon::Event& event) {
  Context ctx = Context::Background().WithTimeout(kUploadDeadline);
  fileUploadTask task = TRY(parseFileUploadTask(event));
  // Checked before anything is done; the line below carries only bounded
  // excerpts of what came in.
  Status valid = validateUploadTask(task);
  log::Logf("[FileUpload] processing | task_id={} | site_id={} | upload_id={} | file={} | size={}",
            LogField(task.TaskID), LogField(task.SiteID), LogField(task.UploadID),
            LogField(task.OriginalFilename), task.Size);

  std::string prior = task.TaskID.empty() ? "" : TRY(priorOutcome(UploadKey(task.TaskID)));
  if (!prior.empty()) {
    // A replay of an upload whose outcome is recorded: only what the first
    // run had not yet cleaned up is left to do.
    log::Logf("[FileUpload] already done | task_id={} | status={}", LogField(task.TaskID), prior);
    // The temporaries are cleared while their records still exist; with the records dropped first,
    // nothing would name a file left in the site's directory.
    Leftovers left = ClearLeftovers(kUploadKind, task.TaskID, "[FileUpload]");
    RemoveSpoolEntry(task.TaskID, task.TmpPath, task.UploadID);
    DropRecords(left.records);
    return Ok();
  }
  // Only an unreachable Redis stops the task here. Any other write error costs no more than the
  // progress note, and the upload goes on.
  if (auto st = updateTask("processing", "", "", task); !st && st.error().Is(Code::kUnavailable))
    return Fail(RetryLater(st.error()));

  Leftovers left = ClearLeftovers(kUploadKind, task.TaskID, "[FileUpload]");
  TempJournal journal(TempRecord{
      .kind = std::string(kUploadKind), .task_id = task.TaskID, .upload_id = task.UploadID});
  // This error stands unless a branch below replaces it, which is how an interrupted task ends as
  // failed. A run killed during the copy leaves its temporary, so interrupted is set and runUpload
  // is skipped. A run killed just after publishing leaves none, so runUpload goes ahead and finds
  // the file through left.published.
  Result<std::string> placed = Fail(Error(kUploadInterrupted, Code::kFailedPrecondition));
  if (!valid) {
    placed = Fail(valid.error());
  } else if (!left.interrupted) {
    placed = runUpload(ctx, task, journal, left.published);
  }
  if (!placed && IsRetryLater(placed.error())) {
    // Nothing is recorded and the spool entry stays: the event comes again.
    log::Logf("[FileUpload] retry later | task_id={} | error={}", LogField(task.TaskID),
              LogField(placed.error().Message()));
    return Fail(placed.error());
  }

  Status recorded = Ok();
  if (placed) {
    log::Logf("[FileUpload] completed | task_id={} | final_path={}", LogField(task.TaskID),
              LogField(*placed));
    recorded = updateTask("completed", "", *placed, task);
  } else {
    log::Logf("[FileUpload] failed | task_id={} | upload_id={} | error={}", LogField(task.TaskID),
              LogField(task.UploadID), LogField(placed.error().Message()));
    recorded = updateTask("failed", placed.error().Message(), "", task);
  }
  // An outcome Redis could not take is not recorded: the spool entry and the
  // records stay for the replay, which finds the file placed or fails again.
  if (!recorded && recorded.error().Is(Code::kUnavailable))
    return Fail(RetryLater(recorded.error()));
  // The spool entry goes before the records because RecoverFileTasks learns the upload id from a
  // record. After a kill between these steps, start-up or a replay can still finish the removal.
  RemoveSpoolEntry(task.TaskID, task.TmpPath, task.UploadID);
  journal.Done();
  DropRecords(left.records);
  if (!placed) return Fail(placed.error());
  return Ok();
}

// Each lookup and check comes before the move, so a refusal up to that point leaves the site's
// directory as it was.
Result<std::string> FileUploadHandler::runUpload(const Context& ctx, const fileUploadTask& task,
                                                 TempJournal& journal,
                                                 const std::vector<FileID>& published) {
  sites::Site site = TRY(loadActiveSite(ctx, task.SiteID));
  // Known before anything moves, so an unknown account leaves no file, and
  // the owner's home is where the docroot may lie.
  fs::Account account = TRY(siteAccount(ctx, site));
  TRY(fs::CheckSitePath("docroot", site.Docroot, account.home, siteRoots_));
  SiteDocroot docroot = TRY_CTX(openDocroot(site.Docroot), "docroot check");
  // The descriptor opened here serves the size check and the move alike, so both concern the same
  // file even if the spool name changes meanwhile.
  SpoolFile spool = TRY(safeTempUploadPath(task.TmpPath, task.UploadID));
  TRY(validateUploadSize(spool, task.Size));
  TargetDir dir = TRY(safeExistingDir(docroot, task.TargetRelativePath));
  const std::string& name = task.OriginalFilename;
  std::string dest = dir.path + "/" + name;

  // Either branch leaves this open on the file under its final name, so permissions are applied
  // through the descriptor and not by looking the name up again.
  UniqueFd placed;
  // An occupied name is not yet a failure. If the spool file is inode 41 and the entry found is
  // inode 41 on the same device, an earlier run linked it and this run only finishes it. With an
  // unknown inode the original error is returned.
  if (auto free = validateFinalUploadPath(dir, name); !free) {
    // A replay finds its own file there: the spool file itself (linked) or
    // the temporary an earlier run of this task published.
    std::vector<FileID> mine = published;
    mine.push_back(FileID{spool.st.st_dev, spool.st.st_ino});
    auto before = PlacedBefore(dir, name, mine);
    if (!before) return Fail(free.error());
    log::Logf("[FileUpload] already placed | task_id={} | final_path={}", LogField(task.TaskID),
              LogField(dest));
    placed = std::move(*before);
  } else {
    // The place must be set before the move, which saves the record when it creates a temporary.
    // The cleaned path starts with a slash and the record wants it without: "/img/" is stored as
    // "img", the root as "".
    journal.SetPlace(site.Docroot, cleanRelativePath(task.TargetRelativePath).substr(1), name);
    placed = TRY_CTX(
        moveFileAtomicOrCopy(spool, dir, name, creatorFor(docroot, dir, account.ids), &journal),
        "move uploaded file");
  }
  // The final name is taken back on failure, for an adopted file as well: the task is then
  // recorded as failed, and no replay would come to finish the permissions.
  if (auto st = applyUploadPermissions(dir, placed.get(), dest, account.ids); !st) {
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      log::Logf("[FileUpload] final cleanup warning | task_id={} | path={} | error={}",
                LogField(task.TaskID), LogField(dest),
                LogField(Error::FromErrno("remove " + dest, errno).Message()));
    return Fail(st.error());
  }
  return dest;
}

// Each record ends in one of three ways: a task with a final status is only cleaned up, one whose
// temporary was still there is marked failed, and one with neither keeps its record. Any kind
// other than upload is treated as an archive.
void RecoverFileTasks(const std::shared_ptr<redis::RedisClient>& redis) {
  auto records = LoadRecords();
  if (!records) {
    log::Logf("[FileTasks] record read error | error={}", LogField(records.error().Message()));
    return;
  }
  for (const TempRecord& r : *records) {
    bool upload = r.kind == kUploadKind;
    const char* tag = upload ? "[FileUpload]" : "[FileArchive]";
    std::string key = (upload ? "file_upload_task:" : "file_archive_task:") + r.task_id;
    std::string prior;
    if (redis && !r.task_id.empty()) {
      auto read = ReadFinalStatus(*redis, key);
      if (!read) {
        // Redis is out of reach: every record is left for its event's
        // replay rather than waiting on each in turn.
        log::Logf("{} recovery postponed | task_id={} | error={}", tag, LogField(r.task_id),
                  LogField(read.error().Message()));
        return;
      }
      prior = *read;
    }
    // Removal waits until Redis has answered. If the temporary went first and the status stayed
    // unread, the replay would no longer see that the run was interrupted.
    auto removed = RemoveRecordedTemp(r);
    if (!removed) {
      log::Logf("{} temp cleanup warning | task_id={} | error={}", tag, LogField(r.task_id),
                LogField(removed.error().Message()));
      continue;
    }
    // A missing temporary may never have been created or may have been published just before the
    // kill; the replay tells these apart by inode.
    if (prior.empty() && !*removed) continue;  // nothing left behind here: the replay decides
    if (prior.empty()) {
      log::Logf("{} interrupted | task_id={} | temp={}", tag, LogField(r.task_id),
                LogField(JoinRelative(r.docroot, JoinRelative(r.rel, r.temp))));
      if (redis && !r.task_id.empty()) {
        // A record knows neither site nor size, so those fields are absent here; values from an
        // earlier "processing" write stay in the hash.
        std::vector<std::pair<std::string, std::string>> fields = {
            {"status", "failed"},
            {"task_id", r.task_id},
            {"updated_at", FormatRFC3339(std::chrono::system_clock::now())},
            {"error", upload ? kUploadInterrupted : kArchiveInterrupted},
        };
        // Not recorded: the replay runs the task again from its records.
        if (!WriteStatusRecord(*redis, key, "failed", fields, tag)) continue;
      }
    }
    if (upload) {
      // The path is built from the record's own id, so the ownership test can fail only on the id
      // itself, such as an empty one, and nothing is removed then.
      std::string spool = std::string(paths::kUploadSpoolDir) + "/" + r.upload_id;
      RemoveSpoolEntry(r.task_id, spool, r.upload_id);
    }
    // Last, because the record is what leads start-up to the temporary and the spool entry; each
    // `continue` above keeps it for another try.
    DropRecord(r);
  }
}

}  // namespace tarnhold::files
