// FileUploadHandler: places a spooled upload into a directory of a site's
// document root ("file.upload.requested") and packs site files into a zip
// or tar archive beside them ("file.archive.requested"). Progress goes to
// short-lived Redis hashes the panel reads ("file_upload_task:<id>",
// "file_archive_task:<id>", each with a ":logs" list), every write pushing
// both keys' expiry 24 hours out. A payload that does not parse is returned
// at once: no record, nothing on disk touched.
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
  Status runUpload(const Context& ctx, const fileUploadTask& task);
  Status runArchive(const Context& ctx, const fileArchiveTask& task);
  Result<sites::Site> loadActiveSite(const Context& ctx, const std::string& site_id);
  // The owner's account (ids and home) for the site.
  Result<fs::Account> siteAccount(const Context& ctx, const sites::Site& site);

  void updateTask(const std::string& status, const std::string& error_text,
                  const std::string& final_path, const fileUploadTask& task);
  Status fail(const Error& err, const fileUploadTask& task);
  void updateArchiveTask(const std::string& status, const std::string& error_text,
                         const std::string& output_path, const fileArchiveTask& task);
  Status failArchive(const Error& err, const fileArchiveTask& task);
  void writeRecord(const std::string& key, const std::string& status,
                   std::vector<std::pair<std::string, std::string>> fields, const char* warning_tag,
                   const std::string& task_id);

  db::Querier& db_;
  std::shared_ptr<redis::RedisClient> redis_;
  sites::SiteRepository siteRepo_;
  const std::vector<std::string> siteRoots_;
};

}  // namespace tarnhold::files
