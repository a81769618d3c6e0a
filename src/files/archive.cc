// The archive task of FileUploadHandler: packs items of a site directory into
// a zip or tar file beside them. Items are opened relative to the target
// directory's descriptor and walked through descriptors (fs::WalkTree, a
// bounded number of them at any depth), so the bytes archived are those of
// the entries checked: a link or special file swapped in during the run is
// refused, never followed or read. Where the site lies in the account's own
// tree (or the target directory is not root's), the items are read and the
// archive is written with the account's file-system credentials: an archive
// can hold only what the account could read itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "files/archive_writers.h"
#include "files/place.h"
#include "files/task_records.h"
#include "files/upload_handler.h"
#include "files/upload_paths.h"

namespace tarnhold::files {

namespace {

constexpr auto kArchiveDeadline = std::chrono::minutes(30);

std::string ArchiveKey(const std::string& task_id) { return "file_archive_task:" + task_id; }

struct archiveSource {
  std::string Name;  // first element of the item's entry names
  std::string Path;  // the item's path as walked (target directory + name)
  int DirFD = -1;    // the target directory the item is opened in
};

Error SymlinkError(const std::string& path) {
  return Errorf(Code::kFailedPrecondition, "symlinks cannot be archived: {}", path);
}

Error TypeError(const std::string& path) {
  return Errorf(Code::kFailedPrecondition, "unsupported file type: {}", path);
}

// Every entry of one source in archive order: the item, then (for a
// directory) everything beneath it. Links and special files end the walk.
Status walkArchiveSource(const archiveSource& src,
                         const std::function<Status(const ArchiveEntry&)>& add) {
  // Opened again here (items hold no descriptor between the check and the
  // write, so many items cannot exhaust descriptors); what is opened is
  // checked again.
  fs::OpenedEntry entry = TRY(fs::OpenEntryNoFollow(src.DirFD, src.Name, src.Path));
  if (entry.kind == fs::EntryKind::kSymlink) return Fail(SymlinkError(src.Path));
  if (entry.kind == fs::EntryKind::kOther) return Fail(TypeError(src.Path));
  TRY(add(ArchiveEntry{src.Name, src.Path, entry.st, entry.fd.get()}));
  if (entry.kind != fs::EntryKind::kDirectory) return Ok();
  return fs::WalkTree(entry.fd.get(), [&](fs::WalkEntry& e) -> Status {
    std::string path = src.Path + "/" + e.path;
    if (e.kind == fs::EntryKind::kSymlink) return Fail(SymlinkError(path));
    if (e.kind == fs::EntryKind::kOther) return Fail(TypeError(path));
    return add(ArchiveEntry{src.Name + "/" + e.path, path, e.st, e.fd});
  });
}

// Refuses a source with a link anywhere in it before anything is written.
Status checkNoSymlinks(const archiveSource& src) {
  fs::OpenedEntry entry = TRY(fs::OpenEntryNoFollow(src.DirFD, src.Name, src.Path));
  if (entry.kind == fs::EntryKind::kSymlink) return Fail(SymlinkError(src.Path));
  if (entry.kind != fs::EntryKind::kDirectory) return Ok();
  return fs::WalkTree(entry.fd.get(), [&](fs::WalkEntry& e) -> Status {
    if (e.kind == fs::EntryKind::kSymlink) return Fail(SymlinkError(src.Path + "/" + e.path));
    return Ok();
  });
}

Status writeArchive(ArchiveWriter& w, const std::vector<archiveSource>& sources) {
  for (const archiveSource& src : sources) {
    auto st = walkArchiveSource(src, [&](const ArchiveEntry& e) { return w.Add(e); });
    if (!st) {
      (void)w.Close();
      return st;
    }
  }
  return w.Close();
}

}  // namespace

Status writeZipArchive(int out_fd, const std::vector<archiveSource>& sources) {
  auto w = NewZipWriter(out_fd);
  return writeArchive(*w, sources);
}

Status writeTarArchive(int out_fd, const std::vector<archiveSource>& sources) {
  auto w = NewTarWriter(out_fd);
  return writeArchive(*w, sources);
}

// Writes the archive into dir/tmp (created exclusively, 0600) and flushes
// it; returns the open file for the permission step.
Result<UniqueFd> createArchive(const TargetDir& dir, const std::string& tmp,
                               const std::string& format, const std::vector<archiveSource>& sources,
                               TempJournal& journal) {
  std::string tmp_path = dir.path + "/" + tmp;
  UniqueFd out = TRY(fs::OpenBeneath(dir.fd.get(), tmp, O_WRONLY | O_CREAT | O_EXCL, kTempFileMode,
                                     fs::Links::kNone, tmp_path));
  TRY(journal.Created(out.get()));
  if (format == "tar") {
    TRY(writeTarArchive(out.get(), sources));
  } else if (format == "zip") {
    TRY(writeZipArchive(out.get(), sources));
  } else {
    return Fail(Error("unsupported archive format", Code::kInvalidArgument));
  }
  if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync " + tmp_path, errno));
  return out;
}

Result<fileArchiveTask> parseFileArchiveTask(const daemon::Event& event) {
  const nlohmann::json& p = event.Payload;
  fileArchiveTask t;
  t.TaskID = daemon::payload::String(p, "task_id");
  if (t.TaskID.empty()) t.TaskID = event.ID;
  t.SiteID = daemon::payload::String(p, "site_id");
  t.TargetRelativePath = daemon::payload::String(p, "target_relative_path");
  t.Format = daemon::payload::String(p, "format");
  std::transform(t.Format.begin(), t.Format.end(), t.Format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t.OutputName = daemon::payload::String(p, "output_name");
  if (const nlohmann::json* items = daemon::payload::Find(p, "items"); items && items->is_array())
    for (const auto& item : *items)
      if (item.is_string()) t.Items.push_back(item.get<std::string>());
  if (t.SiteID.empty()) return Fail(Error("missing site_id", Code::kInvalidArgument));
  if (t.Items.empty()) return Fail(Error("missing archive items", Code::kInvalidArgument));
  if (t.Format != "zip" && t.Format != "tar")
    return Fail(Error("invalid archive format", Code::kInvalidArgument));
  if (t.OutputName.empty()) return Fail(Error("missing output_name", Code::kInvalidArgument));
  return t;
}

Status validateArchiveTask(const fileArchiveTask& task) {
  TRY_CTX(daemon::payload::ParseUUID(task.SiteID), "invalid site_id");
  for (const std::string& item : task.Items) TRY(validateBaseName(item));
  return validateBaseName(task.OutputName);
}

Status FileUploadHandler::updateArchiveTask(const std::string& status,
                                            const std::string& error_text,
                                            const std::string& output_path,
                                            const fileArchiveTask& task) {
  if (!redis_ || task.TaskID.empty()) return Ok();
  std::vector<std::pair<std::string, std::string>> fields = {
      {"status", status},       {"task_id", task.TaskID},
      {"site_id", task.SiteID}, {"updated_at", FormatRFC3339(std::chrono::system_clock::now())},
      {"format", task.Format},  {"output_name", task.OutputName},
  };
  if (!error_text.empty()) fields.emplace_back("error", error_text);
  if (!output_path.empty()) fields.emplace_back("output_path", output_path);
  return WriteStatusRecord(*redis_, ArchiveKey(task.TaskID), status, fields, "[FileArchive]");
}

Status FileUploadHandler::handleArchive(const daemon::Event& event) {
  Context ctx = Context::Background().WithTimeout(kArchiveDeadline);
  fileArchiveTask task = TRY(parseFileArchiveTask(event));
  Status valid = validateArchiveTask(task);
  log::Logf("[FileArchive] processing | task_id={} | site_id={} | format={} | output={} | items={}",
            LogField(task.TaskID), LogField(task.SiteID), LogField(task.Format),
            LogField(task.OutputName), task.Items.size());

  std::string prior = task.TaskID.empty() ? "" : TRY(priorOutcome(ArchiveKey(task.TaskID)));
  if (!prior.empty()) {
    log::Logf("[FileArchive] already done | task_id={} | status={}", LogField(task.TaskID), prior);
    DropRecords(ClearLeftovers(kArchiveKind, task.TaskID, "[FileArchive]").records);
    return Ok();
  }
  if (auto st = updateArchiveTask("processing", "", "", task);
      !st && st.error().Is(Code::kUnavailable))
    return Fail(RetryLater(st.error()));

  Leftovers left = ClearLeftovers(kArchiveKind, task.TaskID, "[FileArchive]");
  TempJournal journal(TempRecord{.kind = std::string(kArchiveKind), .task_id = task.TaskID});
  Result<std::string> made = Fail(Error(kArchiveInterrupted, Code::kFailedPrecondition));
  if (!valid) {
    made = Fail(valid.error());
  } else if (!left.interrupted) {
    made = runArchive(ctx, task, journal, left.published);
  }
  if (!made && IsRetryLater(made.error())) {
    log::Logf("[FileArchive] retry later | task_id={} | error={}", LogField(task.TaskID),
              LogField(made.error().Message()));
    return Fail(made.error());
  }
  Status recorded = Ok();
  if (made) {
    log::Logf("[FileArchive] completed | task_id={} | output={}", LogField(task.TaskID),
              LogField(*made));
    recorded = updateArchiveTask("completed", "", *made, task);
  } else {
    log::Logf("[FileArchive] failed | task_id={} | error={}", LogField(task.TaskID),
              LogField(made.error().Message()));
    recorded = updateArchiveTask("failed", made.error().Message(), "", task);
  }
  // Not recorded: the records stay, so the replay finds a published archive.
  if (!recorded && recorded.error().Is(Code::kUnavailable))
    return Fail(RetryLater(recorded.error()));
  journal.Done();
  DropRecords(left.records);
  if (!made) return Fail(made.error());
  return Ok();
}

namespace {

// The items as sources, each checked: a plain name, present, and no link in
// it anywhere (an item that is a link leading out of the document root
// reads "open <path>: path escapes allowed root").
Result<std::vector<archiveSource>> collectSources(const fileArchiveTask& task,
                                                  const SiteDocroot& docroot, const TargetDir& dir,
                                                  const std::string& rel) {
  std::vector<archiveSource> sources;
  for (const std::string& item : task.Items) {
    TRY(validateBaseName(item));
    archiveSource src{item, dir.path + "/" + ShortText(item), dir.fd.get()};
    fs::OpenedEntry entry = TRY_CTX(fs::OpenEntryNoFollow(dir.fd.get(), item, src.Path),
                                    "resolve archive item {}", Quote(ShortText(item)));
    if (entry.kind == fs::EntryKind::kSymlink) {
      // Where the link leads decides only which refusal is reported; a
      // directory open never opens a device or a pipe it might meet.
      auto target = fs::OpenDirBeneath(docroot.fd.get(), JoinRelative(rel, item),
                                       fs::Links::kBeneath, src.Path);
      if (!target && target.error().Is(Code::kPermissionDenied)) return Fail(target.error());
      return Fail(SymlinkError(src.Path));
    }
    TRY(checkNoSymlinks(src));
    sources.push_back(std::move(src));
  }
  return sources;
}

// Writes the archive under its temporary name and publishes it without
// replacing; returns the published file, open.
Result<UniqueFd> packAndPublish(const fileArchiveTask& task, const SiteDocroot& docroot,
                                const TargetDir& dir, const std::string& rel,
                                TempJournal& journal) {
  std::vector<archiveSource> sources = TRY(collectSources(task, docroot, dir, rel));
  TRY(validateFinalUploadPath(dir, task.OutputName));

  std::string id = NewUUID();
  std::string tmp = tempName(task.OutputName, ".creating-", id);
  // Noted before it exists, so a kill at any later point leaves a temporary
  // start-up can find.
  TRY(journal.Intend(id, tmp));
  auto created = createArchive(dir, tmp, task.Format, sources, journal);
  if (!created) {
    (void)::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return Fail(created.error());
  }
  if (auto st = publishNoReplace(dir, tmp, task.OutputName); !st) {
    (void)::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return Fail(Wrap(st.error(), "publish archive"));
  }
  if (auto st = fs::SyncDir(dir.fd.get(), dir.path); !st) {
    (void)::unlinkat(dir.fd.get(), task.OutputName.c_str(), 0);
    return Fail(Wrap(st.error(), "sync archive directory"));
  }
  return created;
}

}  // namespace

Result<std::string> FileUploadHandler::runArchive(const Context& ctx, const fileArchiveTask& task,
                                                  TempJournal& journal,
                                                  const std::vector<FileID>& published) {
  sites::Site site = TRY(loadActiveSite(ctx, task.SiteID));
  fs::Account account = TRY(siteAccount(ctx, site));
  TRY(fs::CheckSitePath("docroot", site.Docroot, account.home, siteRoots_));
  SiteDocroot docroot = TRY_CTX(openDocroot(site.Docroot), "resolve docroot");
  TargetDir dir = TRY(safeExistingDir(docroot, task.TargetRelativePath));
  std::string rel = cleanRelativePath(task.TargetRelativePath).substr(1);
  std::string dest = dir.path + "/" + task.OutputName;

  // A replay finds the archive an earlier run of this task published.
  Result<UniqueFd> created = Fail(Error("archive not written", Code::kInternal));
  if (auto before = PlacedBefore(dir, task.OutputName, published)) {
    log::Logf("[FileArchive] already published | task_id={} | output={}", LogField(task.TaskID),
              LogField(dest));
    created = std::move(*before);
  } else {
    journal.SetPlace(site.Docroot, rel, task.OutputName);
    std::optional<fs::ScopedFsCreds> creds;
    if (auto as = creatorFor(docroot, dir, account.ids)) creds.emplace(*as);
    created = packAndPublish(task, docroot, dir, rel, journal);
  }
  if (!created) return Fail(created.error());

  if (auto st = applyUploadPermissions(dir, created->get(), dest, account.ids); !st) {
    (void)::unlinkat(dir.fd.get(), task.OutputName.c_str(), 0);
    return Fail(st.error());
  }
  return dest;
}

}  // namespace tarnhold::files
