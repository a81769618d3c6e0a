/*
 * Handles one backup event from start to finish: it packs a site's document root, nginx
 * configuration and certificate metadata into a .tar.gz and records the outcome in site_backups.
 * Handle takes a lock on the backup id and skips finished work, then run opens the tree, collects
 * the metadata, writes the archive in a private working directory and renames it into the site's
 * archive directory. A marker holding the archive's inode is written before that rename and
 * dropped after the row is updated, so a replay in between adopts the finished archive. Errors
 * marked RetryLater leave the row open for another delivery; others that run returns end it as
 * "failed".
 */
#include "files/site_backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "daemon/payload.h"
#include "files/tar_writer.h"
#include "files/task_records.h"
#include "files/upload_handler.h"
#include "files/upload_paths.h"
#include "sites/managed_site_repository.h"

namespace tarnhold::files {

using nlohmann::json;

namespace {

// Bounds the search for a free name: the last one tried ends in _10000.tar.gz.
constexpr int kMaxNameAttempts = 10000;

std::string TimeText(std::chrono::system_clock::time_point t) { return FormatRFC3339Nano(t); }

// Takes a file's mtime from stat. The sum is cast to the system clock's own tick, so a clock
// coarser than a nanosecond drops the remainder.
std::string TimeText(const struct timespec& ts) {
  return FormatRFC3339Nano(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))));
}

// The certificate and key paths are not included here; loadSSLMetadata reports those. A site
// without a node port still gets the key, with a JSON null.
json SiteMetadata(const sites::Site& site, std::chrono::system_clock::time_point now) {
  json j = json::object();
  j["id"] = site.ID;
  j["domain"] = site.Domain;
  j["aliases"] = site.Aliases;
  j["stack"] = site.Stack;
  j["php_version"] = site.PHPVersion;
  j["node_port"] = site.NodePort ? json(*site.NodePort) : json(nullptr);
  j["docroot"] = site.Docroot;
  j["log_dir"] = site.LogDir;
  j["ssl_enabled"] = site.SSLEnabled;
  j["created_at"] = TimeText(site.CreatedAt);
  j["generated_at"] = TimeText(now);
  return j;
}

// Publishes work_fd/name in final_fd as name (or name_2, name_3, ... when
// taken) without ever replacing an existing file; returns the name used.
Result<std::string> PublishNoReplace(int work_fd, int final_fd, const std::string& final_dir,
                                     const std::string& name) {
  // The stem is cut by length alone, so name must end in .tar.gz, as the names from
  // BackupArchiveName do.
  constexpr std::string_view kSuffix = ".tar.gz";
  std::string stem = name.substr(0, name.size() - kSuffix.size());
  // Each try is a rename that fails on a taken name, so there is no gap between checking and
  // publishing. If backup_X.tar.gz is taken, n = 2 tries backup_X_2.tar.gz, then
  // backup_X_3.tar.gz. Any error other than a taken name ends the loop at once.
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string to = n == 1 ? name : fmt::format("{}_{}{}", stem, n, kSuffix);
    auto st = fs::RenameNoReplace(work_fd, name, final_fd, to, final_dir + "/" + to);
    if (st) return to;
    if (!st.error().Is(Code::kAlreadyExists)) return Fail(st.error());
  }
  return Fail(Error("destination already exists", Code::kAlreadyExists));
}

// Before an archive is published its inode, size and checksum are noted in
// "." + backup id + ".published" in the site's archive directory; the note
// goes once the row records the backup.
std::string MarkerName(const std::string& backup_id) { return "." + backup_id + ".published"; }

// Must run while the archive still lies in the working directory under name. The rename that
// follows keeps device and inode, which is what lets FindPublished recognise the file under
// another name.
Status WritePublishMarker(int work_fd, const std::string& name, const std::string& final_dir,
                          const std::string& backup_id, const SiteBackupHandler::Published& out) {
  struct stat st {};
  if (::fstatat(work_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("stat " + name, errno));
  // Size and checksum are stored too, so a replay can fill in the row without reading the archive
  // again.
  json marker{{"dev", static_cast<uint64_t>(st.st_dev)},
              {"ino", static_cast<uint64_t>(st.st_ino)},
              {"size", out.size},
              {"checksum", out.checksum}};
  return fs::WriteFileAtomic(final_dir + "/" + MarkerName(backup_id), marker.dump(), 0600);
}

// Builds the same path as run's final_dir plus MarkerName; the two must stay in step. A missing
// marker is normal, for example when the backup failed before reaching the publish step, so ENOENT
// is not logged.
void DropPublishMarker(const std::string& site_id, const std::string& backup_id) {
  std::string path =
      std::string(paths::kBackupSitesDir) + "/" + site_id + "/" + MarkerName(backup_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::Logf("[SiteBackup] marker cleanup error | path={} | error={}", path,
              Error::FromErrno("remove " + path, errno).Message());
}

// The archive an earlier run of this backup published, found by the
// marker's inode among the site's archives. A marker whose archive is not
// there (the run died before publishing) is dropped.
std::optional<SiteBackupHandler::Published> FindPublished(const std::string& final_dir,
                                                          const std::string& backup_id) {
  std::string marker_path = final_dir + "/" + MarkerName(backup_id);
  auto text = ReadFile(marker_path);
  // The ordinary first run ends here, with no marker to follow.
  if (!text) return std::nullopt;
  std::optional<SiteBackupHandler::Published> found;
  try {
    json m = json::parse(*text);
    auto dev = m.at("dev").get<uint64_t>(), ino = m.at("ino").get<uint64_t>();
    auto dir = fs::OpenNoLinks(final_dir, O_RDONLY | O_DIRECTORY);
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate, while dir stays open for the fstatat calls.
    DIR* d = dir ? ::fdopendir(::dup(dir->get())) : nullptr;
    while (d != nullptr && !found) {
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      struct stat st {};
      // The leading-dot test passes over ".", ".." and the marker files themselves. An entry that
      // vanishes between readdir and fstatat is passed over as well.
      if (e->d_name[0] == '.' || ::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      // An inode number is unique only within one file system, so the device must match too. The
      // path comes from the entry found, which may carry a _2 or later suffix.
      if (st.st_dev == dev && st.st_ino == ino)
        found = SiteBackupHandler::Published{.path = final_dir + "/" + e->d_name,
                                             .size = m.at("size").get<uint64_t>(),
                                             .checksum = m.at("checksum").get<std::string>()};
    }
    if (d != nullptr) ::closedir(d);
  } catch (const json::exception&) {
  }
  // A marker that does not parse also ends up here with nothing found, and is removed so that the
  // run goes on to build a new archive.
  if (found) {
    log::Logf("[SiteBackup] already published | backup_id={} | path={}", backup_id, found->path);
  } else {
    (void)::unlink(marker_path.c_str());
  }
  return found;
}

}  // namespace

// What collect gathers before the archive is written: the open document
// root and the agent's own members.
struct SiteBackupHandler::Collected {
  // The walk starts from this descriptor and not from the path, so renaming or replacing the
  // directory after the check does not redirect the backup.
  UniqueFd docroot;
  std::string docroot_path;  // for messages
  // Supplies owner, mode and time for the "site_files" member, which is written before the walk
  // begins.
  struct stat docroot_st {};
  std::string site_json;
  // Set both when the configuration was loaded and when loading it failed, since the error is then
  // stored in its place. It stays false when the file was read but is empty.
  bool nginx_dir = false;
  std::string nginx_metadata_json;
  // Set only for a configuration that was read and is not empty; without it no nginx/vhost.conf is
  // written.
  std::optional<std::string> vhost;
  std::string ssl_json;
};

// Checks presence and type only. The ids are still raw text afterwards, and Handle parses them as
// UUIDs before they become part of a path.
Result<siteBackupTask> parseSiteBackupTask(const daemon::Event& event) {
  siteBackupTask task{
      .BackupID = daemon::payload::String(event.Payload, "backup_id"),
      .SiteID = daemon::payload::String(event.Payload, "site_id"),
      .BackupType = daemon::payload::String(event.Payload, "backup_type"),
  };
  // The event's own id stands in for a missing backup_id, so this must come before the empty check
  // below.
  if (task.BackupID.empty()) task.BackupID = event.ID;
  if (task.BackupType.empty()) task.BackupType = "full";
  if (task.BackupID.empty()) return Fail(Error("missing backup_id", Code::kInvalidArgument));
  if (task.SiteID.empty()) return Fail(Error("missing site_id", Code::kInvalidArgument));
  if (task.BackupType != "full")
    return Fail(Error("unsupported backup type", Code::kInvalidArgument));
  return task;
}

// Gives the ten characters that ls -l shows: a directory with mode 0755 becomes drwxr-xr-x.
// Regular files and unknown types keep the leading dash.
std::string FileModeString(mode_t mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR:
      s[0] = 'd';
      break;
    case S_IFLNK:
      s[0] = 'l';
      break;
    case S_IFIFO:
      s[0] = 'p';
      break;
    case S_IFSOCK:
      s[0] = 's';
      break;
    case S_IFCHR:
      s[0] = 'c';
      break;
    case S_IFBLK:
      s[0] = 'b';
      break;
    default:
      break;
  }
  const char* rwx = "rwxrwxrwx";
  // The mask moves from owner read (0400, i = 0, position 1) down to others' execute (0001, i = 8,
  // position 9).
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) s[1 + i] = rwx[i];
  // Runs after the loop because it reads the execute slot already filled in. Mode 04755 turns the
  // owner's x into s (-rwsr-xr-x), while 04644 has no x there and gets S (-rwSr--r--).
  auto special = [&](int pos, mode_t bit, char set_x, char set_no_x) {
    if (mode & bit) s[pos] = s[pos] == '-' ? set_no_x : set_x;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return s;
}

// Describes the file without reading its content, so no private key bytes enter the metadata
// through it. An empty path, a directory or a failed stat gives exists = false and size 0, with no
// mode or mod_time keys.
json certificatePathSummary(std::string_view raw) {
  std::string path(TrimSpace(raw));
  json j = json::object();
  j["path"] = path;
  j["exists"] = false;
  j["size"] = 0;
  if (path.empty()) return j;
  struct stat st {};
  // stat follows links, so a certificate path that is a symlink reports the size, mode and time of
  // its target.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return j;
  j["exists"] = true;
  j["size"] = static_cast<int64_t>(st.st_size);
  j["mode"] = FileModeString(st.st_mode);
  j["mod_time"] = TimeText(st.st_mtim);
  return j;
}

// Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
// would throw, and one odd path or error text could end the backup.
std::string EncodeJSON(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Uses local time to the second, so two backups of one site can get the same name;
// PublishNoReplace then adds a number. tm_year counts from 1900 and tm_mon from 0, so 125 and 0
// give 2025-01.
std::string BackupArchiveName(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("backup_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.tar.gz", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tells the caller which side failed. output_failed becomes true only when adding a member failed
// and the writer does not blame reading the source; an error from the walk itself leaves it false.
Status AddTreeToArchive(TarGzWriter& tar, int root_fd, std::string_view root_path,
                        const std::string& prefix, OwnerNames& names, bool* output_failed) {
  *output_failed = false;
  // e.path is joined directly to prefix, so prefix must bring its own slash: "site_files/" and
  // "css/a.css" give site_files/css/a.css.
  return fs::WalkTree(root_fd, [&](fs::WalkEntry& e) -> Status {
    Status st = Ok();
    if (e.kind == fs::EntryKind::kDirectory) {
      st = tar.AddDirectory(EntryFromStat(prefix + e.path, e.st, names));
    } else if (e.kind == fs::EntryKind::kRegular) {
      st = tar.AddFile(EntryFromStat(prefix + e.path, e.st, names), e.fd,
                       fmt::format("{}/{}", root_path, e.path));
    }
    // Links and special files are left out.
    if (!st && !tar.ReadFailed()) *output_failed = true;
    return st;
  });
}

// Removes the working directories of all backups and takes no run lock, so it must not be called
// while a run is active. run creates the directory again when it needs it.
Status ClearBackupTempDir() { return fs::RemoveAll(std::string(paths::kBackupTempDir)); }

bool SiteBackupHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventSiteBackupRequested;
}

Status SiteBackupHandler::Handle(const daemon::Event& event) {
  // This limit applies to run alone. Reading and updating the row use OutcomeContext, so an
  // expired backup can still be recorded.
  Context ctx = Context::Background().WithTimeout(timeout_);
  siteBackupTask task = TRY(parseSiteBackupTask(event));
  // The ids are checked before anything is done; the line below carries
  // only bounded excerpts of what came in.
  auto site_id = daemon::payload::ParseUUID(task.SiteID);
  auto backup_id = daemon::payload::ParseUUID(task.BackupID);

  // One run per backup id at a time: a re-delivered event waits for the run
  // that holds the working directory temp/<backup id>. Runs are keyed by the
  // id they work under, whatever form the payload used.
  KeyedLock guard =
      KeyedLock::Acquire(LockSpace::kBackupRun, backup_id ? *backup_id : task.BackupID);

  log::Logf("[SiteBackup] processing | backup_id={} | site_id={} | type={}",
            LogField(task.BackupID), LogField(task.SiteID), LogField(task.BackupType));
  // Read only after the lock is held: an event that waited for another run of the same backup sees
  // that run's outcome here and does not repeat it.
  if (backup_id) {
    std::string prior = TRY(priorStatus(*backup_id));
    if (prior == "completed" || prior == "failed") {
      log::Logf("[SiteBackup] already done | backup_id={} | status={}", LogField(task.BackupID),
                prior);
      // Covers a run that recorded its outcome but stopped before removing its marker.
      if (site_id) DropPublishMarker(*site_id, *backup_id);
      return Ok();
    }
  }
  // Only an unavailable database stops the run here. Other update errors have been logged by
  // updateBackup, and the backup goes ahead.
  if (auto st = updateBackup(task.BackupID, "processing", ""); !st)
    if (st.error().Is(Code::kUnavailable)) return Fail(RetryLater(st.error()));

  // Malformed ids are rejected only now, after the "processing" update, so that the refusal goes
  // through fail and is written to the row as well.
  if (!site_id) return fail(task.BackupID, Wrap(site_id.error(), "invalid site_id"));
  if (!backup_id) return fail(task.BackupID, Wrap(backup_id.error(), "invalid backup_id"));
  auto published = run(ctx, *site_id, *backup_id, task);
  // The row is left at "processing", which the check above does not count as finished, so the next
  // delivery runs the backup again.
  if (!published && IsRetryLater(published.error())) {
    log::Logf("[SiteBackup] retry later | backup_id={} | error={}", LogField(task.BackupID),
              LogField(published.error().Message()));
    return Fail(published.error());
  }
  if (!published) return fail(task.BackupID, published.error());
  log::Logf("[SiteBackup] completed | backup_id={} | path={} | size={}", LogField(task.BackupID),
            LogField(published->path), published->size);
  // Not recorded: the marker stays, and the replay records this archive
  // instead of making a second one.
  if (auto st = updateBackup(task.BackupID, "completed", "", &*published); !st)
    if (st.error().Is(Code::kUnavailable)) return Fail(RetryLater(st.error()));
  DropPublishMarker(*site_id, *backup_id);
  return Ok();
}

// An empty result means no known status: no row, a NULL status, or a query error other than an
// unavailable database. Handle then goes ahead with the backup.
Result<std::string> SiteBackupHandler::priorStatus(const std::string& backup_id) {
  auto rows = db_.Query(OutcomeContext(), "SELECT status FROM site_backups WHERE id = $1",
                        {db::Text(backup_id)});
  if (!rows) {
    if (rows.error().Is(Code::kUnavailable))
      return Fail(RetryLater(Wrap(rows.error(), "read backup status")));
    log::Logf("[SiteBackup] status read error | site_backups id={} | error={}", backup_id,
              LogField(rows.error().Message()));
    return std::string();
  }
  if (rows->empty() || rows->IsNull(0, 0)) return std::string();
  return std::string(rows->Get(0, 0));
}

// The order matters: everything that can refuse the site comes before the working directory is
// made, and the marker comes before the rename. Callers get either a complete Published or an
// error, and only errors marked RetryLater lead to another attempt.
Result<SiteBackupHandler::Published> SiteBackupHandler::run(const Context& ctx,
                                                            const std::string& site_id,
                                                            const std::string& backup_id,
                                                            const siteBackupTask& task) {
  auto loaded = siteRepo_.GetSiteByID(ctx, site_id);
  if (!loaded) return Fail(Transient(Wrap(loaded.error(), "load site")));
  auto& site = *loaded;
  // The lookup can succeed and still hold no site, so the loaded value needs its own check.
  if (!site) return Fail(Error("site not found", Code::kNotFound));
  if (!site->IsActive) return Fail(Error("site is inactive", Code::kFailedPrecondition));

  // A replay after the archive was published but before the row said so:
  // that archive is this backup's, no second one is made.
  std::string final_dir = std::string(paths::kBackupSitesDir) + "/" + site_id;
  if (auto earlier = FindPublished(final_dir, backup_id)) return *earlier;

  // The site's tree is checked and opened before anything is written.
  Collected collected;
  // Below a site root no owner is needed; elsewhere only below the owner's
  // home. A site whose owner has no account here has no home to lie in.
  if (!fs::CheckSitePath("docroot", site->Docroot, "", siteRoots_)) {
    // Looked up only when the check against the site roots alone has refused, which spares other
    // sites the account lookup.
    auto home = ownerHome(ctx, *site);
    // Any other lookup error counts as having no home. The check below then repeats the first one
    // with an empty home and returns its refusal.
    if (!home && IsRetryLater(home.error())) return Fail(home.error());
    TRY(fs::CheckSitePath("docroot", site->Docroot, home ? *home : "", siteRoots_));
  }
  TRY(openSource(*site, collected));

  std::string work = std::string(paths::kBackupTempDir) + "/" + backup_id;
  // Clears what a killed run of the same backup left behind. The lock held by Handle keeps a live
  // run from losing its files here.
  TRY_CTX(fs::RemoveAll(work), "clean temp dir");
  TRY_CTX(fs::MkdirAll(work, 0700), "create temp dir");
  // Removes the working directory on each return from here on. A published archive has been
  // renamed out by then and is not touched. Being declared before work_fd, it is destroyed after
  // that descriptor is closed.
  struct WorkCleanup {
    std::string path, id;
    ~WorkCleanup() {
      if (auto st = fs::RemoveAll(path); !st)
        log::Logf("[SiteBackup] temp cleanup warning | backup_id={} | error={}", LogField(id),
                  LogField(st.error().Message()));
    }
  } cleanup{work, task.BackupID};
  UniqueFd work_fd = TRY_CTX(fs::OpenNoLinks(work, O_RDONLY | O_DIRECTORY), "create temp dir");

  TRY(collect(ctx, *site, collected));

  // Made only once collect has succeeded, so a site whose metadata cannot be gathered gets no
  // archive directory from this run.
  TRY_CTX(fs::MkdirAll(final_dir, 0750), "create final dir");
  UniqueFd final_fd =
      TRY_CTX(fs::OpenNoLinks(final_dir, O_RDONLY | O_DIRECTORY), "create final dir");

  // The name carries the time at which archiving starts, not the time of the event.
  std::string name = BackupArchiveName(std::chrono::system_clock::now());
  Published out = TRY(createTarGz(work_fd.get(), name, collected));
  // Marked before it is published: a replay recognises the archive by its
  // inode, whatever name publishing gives it.
  TRY_CTX(WritePublishMarker(work_fd.get(), name, final_dir, backup_id, out), "publish archive");

  std::string published =
      TRY_CTX(PublishNoReplace(work_fd.get(), final_fd.get(), final_dir, name), "publish archive");
  // createTarGz leaves path empty because the final name is known only after publishing.
  out.path = final_dir + "/" + published;
  // The new name must survive a crash before the row says "completed".
  if (auto st = fs::SyncDir(final_fd.get(), final_dir); !st) {
    (void)::unlinkat(final_fd.get(), published.c_str(), 0);
    // The name is unlinked before the error is returned, so that the row does not say "failed"
    // while an archive sits in the directory.
    return Fail(Wrap(st.error(), "publish archive"));
  }
  return out;
}

// An empty string with success means that the site has no owner. A failed account lookup is an
// error, which run treats as having no home unless it is marked RetryLater.
Result<std::string> SiteBackupHandler::ownerHome(const Context& ctx, const sites::Site& site) {
  // A site without an owner may still lie below a site root.
  if (!site.OwnerID || site.OwnerID->empty()) return std::string();
  std::string user = TRY(resolveSiteLinuxUser(db_, ctx, site));  // RetryLater when unreachable
  fs::Account account = TRY(fs::LookupAccount(user));
  return account.home;
}

// Opens the document root beneath the account's tree: a link that leads
// out of it is refused ("path escapes allowed root"), never walked.
Status SiteBackupHandler::openSource(const sites::Site& site, Collected& out) {
  auto docroot = openDocroot(site.Docroot);
  if (!docroot) {
    // This code is replaced by a plain message of its own; other errors keep their cause and gain
    // the "resolve source" context.
    if (docroot.error().Is(Code::kFailedPrecondition))
      return Fail(Wrap(Error("source is not a directory"), "collect site files"));
    return Fail(Wrap(Wrap(docroot.error(), "resolve source"), "collect site files"));
  }
  out.docroot = std::move(docroot->fd);
  out.docroot_path = docroot->path;
  // Taken from the open descriptor, so it describes the very directory that is walked later.
  if (::fstat(out.docroot.get(), &out.docroot_st) != 0)
    return Fail(Wrap(Error::FromErrno("stat " + site.Docroot, errno), "collect site files"));
  return Ok();
}

// The two sources are treated differently: a configuration that cannot be read is noted in the
// archive and the backup continues, while a failure to read the certificate rows ends the run.
Status SiteBackupHandler::collect(const Context& ctx, const sites::Site& site, Collected& out) {
  out.site_json = EncodeJSON(SiteMetadata(site, std::chrono::system_clock::now()));

  auto nginx = loadNginxConfig(ctx, site);
  // Three cases follow: text was loaded, loading failed, or the file is empty. The last matches
  // neither branch and leaves the archive without an nginx directory.
  if (nginx && !nginx->second.empty()) {
    out.nginx_dir = true;
    out.vhost = std::move(nginx->second);
    out.nginx_metadata_json = EncodeJSON(json{{"config_path", nginx->first}});
  } else if (!nginx) {
    out.nginx_dir = true;
    // The message, for instance that no row was found, becomes nginx/metadata.json, so a restore
    // can see why the configuration is missing.
    out.nginx_metadata_json = EncodeJSON(json{{"error", nginx.error().Message()}});
  }

  // An unreachable database is no fact about the site: the backup waits
  // for it rather than store a damaged description.
  if (!nginx && nginx.error().Is(Code::kUnavailable)) return Fail(RetryLater(nginx.error()));
  auto ssl = loadSSLMetadata(ctx, site);
  if (!ssl) return Fail(Transient(Wrap(ssl.error(), "collect ssl metadata")));
  out.ssl_json = EncodeJSON(*ssl);
  return Ok();
}

// Returns the recorded path first and the file's text second. Database errors keep their code on
// the way out, because collect tests for kUnavailable.
Result<std::pair<std::string, std::string>> SiteBackupHandler::loadNginxConfig(
    const Context& ctx, const sites::Site& site) {
  auto recorded = TRY(sites::ManagedSiteRepository(db_).ConfigPath(
      ctx, site.ID, site.Domain, sites::ManagedScope::kSiteThenDomain));
  if (!recorded) return Fail(Error("no rows in result set", Code::kNotFound));
  std::string path = std::move(*recorded);
  std::string text = TRY(ReadFile(path));
  return std::make_pair(std::move(path), std::move(text));
}

Result<json> SiteBackupHandler::loadSSLMetadata(const Context& ctx, const sites::Site& site) {
  // The loop below reads columns by position, so a change to this list must be matched there:
  // certificate_path is 4 and auto_renew is 8, for example.
  auto rows = TRY(db_.Query(ctx,
                            "SELECT provider, primary_domain, domains, status, certificate_path, "
                            "private_key_path, issued_at, expires_at, auto_renew, source_type, "
                            "created_at, updated_at FROM ssl_certificates WHERE site_id = $1 "
                            "ORDER BY created_at DESC",
                            {db::Text(site.ID)}));
  // Keeps NULL apart from a value that cannot be read: the first becomes JSON null, the second
  // fails the whole function.
  auto time_or_null = [&](int row, int col) -> Result<json> {
    if (rows.IsNull(row, col)) return json(nullptr);
    return json(TimeText(TRY(rows.GetTime(row, col))));
  };
  json certs = json::array();
  for (int r = 0; r < rows.size(); ++r) {
    json c = json::object();
    c["provider"] = std::string(rows.Get(r, 0));
    c["primary_domain"] = std::string(rows.Get(r, 1));
    // A NULL list stays null, distinct from an empty array.
    c["domains"] = rows.IsNull(r, 2) ? json(nullptr) : json(TRY(rows.GetTextArray(r, 2)));
    c["status"] = std::string(rows.Get(r, 3));
    c["certificate_path"] = certificatePathSummary(rows.Get(r, 4));
    c["private_key_path"] = certificatePathSummary(rows.Get(r, 5));
    c["issued_at"] = TRY(time_or_null(r, 6));
    c["expires_at"] = TRY(time_or_null(r, 7));
    // A NULL auto_renew counts as off, as the renewal worker treats it.
    c["auto_renew"] = rows.IsNull(r, 8) ? false : TRY(rows.GetBool(r, 8));
    c["source_type"] = std::string(rows.Get(r, 9));
    c["created_at"] = TRY(time_or_null(r, 10));
    c["updated_at"] = TRY(time_or_null(r, 11));
    certs.push_back(std::move(c));
  }
  json j = json::object();
  j["ssl_enabled"] = site.SSLEnabled;
  // These are the paths held by the site itself, reported beside those of the certificate rows. An
  // unset one is passed as an empty path and shows as not existing.
  j["cert_path"] = certificatePathSummary(site.SSLCertPath.value_or(""));
  j["key_path"] = certificatePathSummary(site.SSLKeyPath.value_or(""));
  j["certificates"] = std::move(certs);
  return j;
}

// Writes the nginx members first, then the site's files, and the two metadata files last. The
// result has no path yet, and on failure the partial file is left for run's cleanup.
Result<SiteBackupHandler::Published> SiteBackupHandler::createTarGz(int work_fd,
                                                                    const std::string& name,
                                                                    Collected& in) {
  auto archive_error = [](const Error& err) { return Fail(Wrap(err, "create archive")); };
  // O_EXCL makes an existing entry an error, so the archive is never written over another file.
  auto opened = fs::OpenBeneath(work_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0640, fs::Links::kNone);
  if (!opened) return archive_error(opened.error());
  UniqueFd fd = std::move(*opened);
  // The mode given at creation is reduced by the umask: with 077, 0640 would become 0600. Setting
  // it again makes the result independent of the umask.
  if (auto st = fs::Chmod(fd.get(), 0640, name); !st) return archive_error(st.error());

  TarGzWriter tar(fd.get());
  OwnerNames names;
  // The agent's own members: owned by the agent, written now.
  TarEntry own;
  own.uid = ::geteuid();
  own.gid = ::getegid();
  own.uname = names.User(::geteuid());
  own.gname = names.Group(::getegid());
  own.mtime = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // Copies the shared owner and time for each member, so own itself stays unchanged between calls.
  auto own_entry = [&](std::string name, uint32_t mode, bool dir) {
    TarEntry e = own;
    e.name = std::move(name);
    e.mode = mode;
    e.directory = dir;
    return e;
  };

  // Each directory is added before what lies in it, so that extraction creates it with its
  // recorded mode and owner first.
  auto write_own = [&]() -> Status {
    if (in.nginx_dir) {
      TRY(tar.AddDirectory(own_entry("nginx", 0750, true)));
      TRY(tar.AddData(own_entry("nginx/metadata.json", 0640, false), in.nginx_metadata_json));
      if (in.vhost) TRY(tar.AddData(own_entry("nginx/vhost.conf", 0640, false), *in.vhost));
    }
    return tar.AddDirectory(EntryFromStat("site_files", in.docroot_st, names));
  };
  if (auto st = write_own(); !st) return archive_error(st.error());

  bool output_failed = false;
  Status walked = AddTreeToArchive(tar, in.docroot.get(), in.docroot_path, "site_files/", names,
                                   &output_failed);
  if (!walked) {
    // The prefix tells the reader of error_message where to look: "create archive" for trouble
    // with the output, "collect site files" for trouble with the site's tree.
    if (output_failed) return archive_error(walked.error());
    return Fail(Wrap(walked.error(), "collect site files"));
  }

  auto finish = [&]() -> Status {
    TRY(tar.AddData(own_entry("site_metadata.json", 0640, false), in.site_json));
    TRY(tar.AddData(own_entry("ssl_metadata.json", 0640, false), in.ssl_json));
    // Must come after the last member and before the fsync, since it writes the end of the
    // archive, which has to be flushed too.
    TRY(tar.Finish());
    // The archive's bytes are on disk before it is published.
    if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("fsync " + name, errno));
    // tar was given the bare descriptor number, so nothing may be written through it after this
    // point.
    fd.Reset();
    return Ok();
  };
  if (auto st = finish(); !st) return archive_error(st.error());
  // Size and checksum are those of the compressed stream, and are final only because finish has
  // succeeded.
  return Published{.path = "", .size = tar.CompressedSize(), .checksum = tar.Sha256Hex()};
}

// Logs its own failures and also returns them, so callers need only decide whether an unavailable
// database calls for a retry.
Status SiteBackupHandler::updateBackup(const std::string& backup_id, std::string_view status,
                                       std::string_view error_text, const Published* published) {
  // A budget of its own: a long backup must still record its outcome.
  Context ctx = OutcomeContext();
  Result<int64_t> res;
  // Only this branch stores the file's details and completed_at; a "completed" status without a
  // Published would take the plain update below.
  if (status == "completed" && published != nullptr) {
    res = db_.Exec(ctx,
                   "UPDATE site_backups SET status = $2, file_path = $3, file_size = $4, checksum "
                   "= $5, error_message = NULL, completed_at = NOW() WHERE id = $1",
                   {db::Text(backup_id), db::Text(status), db::Text(published->path),
                    db::Int(static_cast<int64_t>(published->size)), db::Text(published->checksum)});
  } else {
    // An empty text is stored as NULL, so the "processing" update also clears the error of an
    // earlier attempt.
    res = db_.Exec(ctx, "UPDATE site_backups SET status = $2, error_message = $3 WHERE id = $1",
                   {db::Text(backup_id), db::Text(status),
                    error_text.empty() ? db::Null() : db::Text(error_text)});
  }
  if (!res) {
    log::Logf("[SiteBackup] status update error | site_backups id={} | status={} | error={}",
              LogField(backup_id), status, LogField(res.error().Message()));
    return Fail(res.error());
  }
  return Ok();
}

// Returns an error in each case, so Handle can return its result directly. If the database is
// unavailable, the retry error takes the place of err and the row does not yet say "failed"; the
// next delivery then tries the backup again.
Status SiteBackupHandler::fail(const std::string& backup_id, const Error& err) {
  log::Logf("[SiteBackup] failed | backup_id={} | error={}", LogField(backup_id),
            LogField(err.Message()));
  // The row receives the full message, while the log line above goes through LogField.
  if (auto st = updateBackup(backup_id, "failed", err.Message()); !st)
    if (st.error().Is(Code::kUnavailable)) return Fail(RetryLater(st.error()));
  return Fail(err);
}

}  // namespace tarnhold::files
