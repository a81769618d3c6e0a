// The site backup handler: a full backup of one site as a gzip-compressed tar
// file under /var/lib/tarnhold/backups/sites/<site id>, recorded in the
// backup's `site_backups` row.
//
// The document root must lie strictly below the owner's home or one of the
// operator's site roots (SITE_ROOTS), and it is opened beneath the account's
// tree before anything is written, so a docroot or parent swapped for a link
// to /etc or to another tenant's site is refused, never walked.
//
// The archive streams straight from the document root: entries are opened
// through descriptors (fs::WalkTree, a bounded number at any depth) and
// their headers carry the original owner, group, permission bits and
// modification time. Links and special files are
// left out; JSON members and the nginx directory are the agent's own (0640 and
// 0750). The checksum and size are taken while the archive is written, the
// file is synced before it is published, and publishing never replaces an
// existing archive (a taken name gets _2, _3, ...).
//
// Outcomes are written under a budget of their own (OutcomeContext). When
// PostgreSQL cannot be reached the event is handed back for a later delivery
// (RetryLater) with nothing recorded as failed. A replay converges: a row
// already "completed" or "failed" is done; an archive published by a run
// that could not record it (noted by inode before publishing) is recorded
// instead of a second one being made.
//
// Thread safety: Handle runs concurrently for different events. Two runs with
// one backup id never overlap: the second waits for the first, then finds
// the first one's outcome recorded and is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "daemon/event.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "files/tar_writer.h"
#include "sites/site_repository.h"

namespace tarnhold::files {

struct siteBackupTask {
  std::string BackupID;
  std::string SiteID;
  std::string BackupType;
};

// The payload's "backup_id" (the event's id when empty), "site_id" and
// "backup_type" ("full" when empty); errors "missing backup_id", "missing
// site_id", "unsupported backup type".
Result<siteBackupTask> parseSiteBackupTask(const daemon::Event& event);

// The permission string of a file as a directory listing prints it
// ("-rw-r-----", "drwxr-x---", "-rwsr-x---").
std::string FileModeString(mode_t mode);

// {"path", "exists", "size"} plus "mode" and "mod_time" when the trimmed path
// names something that is not a directory.
nlohmann::json certificatePathSummary(std::string_view path);

// The bytes of a JSON member: two-space indentation, keys in ascending byte
// order, a final newline.
std::string EncodeJSON(const nlohmann::json& value);

// "backup_YYYY-MM-DD_HH-MM-SS.tar.gz" in local time.
std::string BackupArchiveName(std::chrono::system_clock::time_point t);

// Adds every directory and regular file below root_fd (root_path in
// messages) to `tar` under `prefix` (walk order, original headers), leaving
// links and special files out. A file that changes size while it is read
// fails the walk. On failure *output_failed tells an archive write error
// from a read error in the tree.
Status AddTreeToArchive(TarGzWriter& tar, int root_fd, std::string_view root_path,
                        const std::string& prefix, OwnerNames& names, bool* output_failed);

// Removes the working directories that runs killed with an earlier daemon
// left behind. Called once at daemon start, before any backup runs.
Status ClearBackupTempDir();

class SiteBackupHandler : public daemon::Handler {
 public:
  // The time a backup's database work may take.
  static constexpr std::chrono::nanoseconds kTimeout = std::chrono::hours(2);

  // site_roots: the operator's SITE_ROOTS.
  SiteBackupHandler(db::Pool& pool, std::vector<std::string> site_roots,
                    std::chrono::nanoseconds timeout = kTimeout)
      : db_(pool), siteRepo_(pool), siteRoots_(std::move(site_roots)), timeout_(timeout) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "site-backup-handler"; }

  struct Published {
    std::string path;
    uint64_t size = 0;
    std::string checksum;
  };
  struct Collected;

 private:
  Result<Published> run(const Context& ctx, const std::string& site_id,
                        const std::string& backup_id, const siteBackupTask& task);
  // The row's status ("" when there is none or it cannot be read for a
  // reason other than an unreachable database: RetryLater).
  Result<std::string> priorStatus(const std::string& backup_id);
  Result<std::string> ownerHome(const Context& ctx, const sites::Site& site);
  Status openSource(const sites::Site& site, Collected& out);
  Status collect(const Context& ctx, const sites::Site& site, Collected& out);
  Result<std::pair<std::string, std::string>> loadNginxConfig(const Context& ctx,
                                                              const sites::Site& site);
  Result<nlohmann::json> loadSSLMetadata(const Context& ctx, const sites::Site& site);
  Result<Published> createTarGz(int work_fd, const std::string& name, Collected& in);
  // An error only when the write failed (logged, naming the row).
  Status updateBackup(const std::string& backup_id, std::string_view status,
                      std::string_view error_text, const Published* published = nullptr);
  Status fail(const std::string& backup_id, const Error& err);

  db::Querier& db_;
  sites::SiteRepository siteRepo_;
  const std::vector<std::string> siteRoots_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace tarnhold::files
