// FileUploadHandler: places a spooled upload into a directory of a site's
// document root ("file.upload.requested") and packs site files into a zip
// or tar archive beside them ("file.archive.requested"). Progress goes to
// short-lived Redis hashes the panel reads ("file_upload_task:<id>",
// "file_archive_task:<id>", each with a ":logs" list), every write pushing
// both keys' expiry 24 hours out. A payload that does not parse is returned
// at once: no record, nothing on disk touched. The rest of the payload (ids,
// names, the spool path) is checked before any work starts, and log lines
// carry at most 1 KiB of any payload field.
//
// Outcomes: the status records are written under a budget of their own
// (OutcomeContext). When PostgreSQL or Redis cannot be reached the event is
// handed back for a later delivery (RetryLater) with nothing recorded as
// failed, and the upload's spool entry stays until the upload's outcome is
// recorded. A replay converges: a task whose record is already "completed"
// or "failed" is done; a file this task already placed (the spool file's
// own inode, or the recorded inode of its temporary) is finished rather
// than refused; a temporary a killed run left behind (found through the
// agent's records, files/task_records.h) is removed and the task marked
// failed, as start-up does (RecoverFileTasks).
//
// The site's document root must lie strictly below the owner's home or one
// of the operator's site roots (SITE_ROOTS), and it is opened beneath the
// account's tree (files/upload_paths.h) before anything changes.
//
// Thread safety: Handle runs concurrently for any number of events; the
// handler's references are only read. Two tasks aiming at one file name
// are decided by the no-replace publish: one completes, the other fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "files/task_records.h"
#include "redis/client.h"
#include "sites/site.h"
#include "sites/site_repository.h"

namespace tarnhold::daemon {
struct Event;
}

namespace tarnhold::files {

struct fileUploadTask {
  std::string TaskID;
  std::string SiteID;
  std::string UploadID;
  std::string TmpPath;
  std::string TargetRelativePath;
  std::string OriginalFilename;
  int64_t Size = 0;
};

struct fileArchiveTask {
  std::string TaskID;
  std::string SiteID;
  std::string TargetRelativePath;
  std::string Format;  // "zip" or "tar"
  std::string OutputName;
  std::vector<std::string> Items;
};

Result<fileUploadTask> parseFileUploadTask(const daemon::Event& event);
Result<fileArchiveTask> parseFileArchiveTask(const daemon::Event& event);

// The checks of a parsed payload that need neither the database nor the
// disk, in the order the task would meet them.
Status validateUploadTask(const fileUploadTask& task);
Status validateArchiveTask(const fileArchiveTask& task);

// Start-up, once, before any event is popped: every temporary a killed
// upload or archive left in a site's directory (named by the agent's
// records) is removed and its task marked failed; an upload's spool entry
// goes once that is recorded. A record whose temporary is gone is left for
// the event's replay. redis may be null.
void RecoverFileTasks(const std::shared_ptr<redis::RedisClient>& redis);

// The Linux account that owns the site's files: account_runtime's
// system_username, else the owner's panel user name.
Result<std::string> resolveSiteLinuxUser(db::Querier& db, const Context& ctx,
                                         const sites::Site& site);

class FileUploadHandler : public daemon::Handler {
 public:
  // redis may be null: no status records are written then. site_roots:
  // the operator's SITE_ROOTS.
  FileUploadHandler(db::Querier& db, std::shared_ptr<redis::RedisClient> redis,
                    std::vector<std::string> site_roots)
      : db_(db), redis_(std::move(redis)), siteRepo_(db), siteRoots_(std::move(site_roots)) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "file-upload-handler"; }

  // The Linux account that owns the site's files.
  Result<std::string> resolveSiteLinuxUser(const Context& ctx, const sites::Site& site);

 private:
  Status handleUpload(const daemon::Event& event);
  Status handleArchive(const daemon::Event& event);
  // The placed file's full path.
  Result<std::string> runUpload(const Context& ctx, const fileUploadTask& task,
                                TempJournal& journal, const std::vector<FileID>& published);
  // The published archive's full path.
  Result<std::string> runArchive(const Context& ctx, const fileArchiveTask& task,
                                 TempJournal& journal, const std::vector<FileID>& published);
  // "completed" or "failed" when the record at key already holds a final
  // outcome; "" otherwise (or without Redis). RetryLater when Redis cannot
  // be reached.
  Result<std::string> priorOutcome(const std::string& key);
  Result<sites::Site> loadActiveSite(const Context& ctx, const std::string& site_id);
  // The owner's account (ids and home) for the site.
  Result<fs::Account> siteAccount(const Context& ctx, const sites::Site& site);

  // Write the status record; an error only when the write failed (it is
  // logged, naming the key).
  Status updateTask(const std::string& status, const std::string& error_text,
                    const std::string& final_path, const fileUploadTask& task);
  Status updateArchiveTask(const std::string& status, const std::string& error_text,
                           const std::string& output_path, const fileArchiveTask& task);

  db::Querier& db_;
  std::shared_ptr<redis::RedisClient> redis_;
  sites::SiteRepository siteRepo_;
  const std::vector<std::string> siteRoots_;
};

}  // namespace tarnhold::files
