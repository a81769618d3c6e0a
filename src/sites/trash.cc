#include "sites/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"

namespace tarnhold::sites {

namespace {

constexpr mode_t kTrashDirMode = 0750;

// Retention counts from the move, whatever times the entry carried before.
void StampNow(int dir_fd, std::string_view name) {
  auto opened = fs::OpenEntryNoFollow(dir_fd, name);
  if (opened && opened->fd.valid()) {
    (void)::futimens(opened->fd.get(), nullptr);
    return;
  }
  (void)::utimensat(dir_fd, std::string(name).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// lstat of dir_fd/name: nullopt when it does not exist.
Result<std::optional<struct stat>> LstatAt(int dir_fd, std::string_view name,
                                           std::string_view display) {
  struct stat st {};
  if (::fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno == ENOENT) return std::optional<struct stat>();
  return Fail(Error::FromErrno(fmt::format("lstat {}", display), errno));
}

// A moment no later file change can share: the file clock (coarse on many
// kernels) has moved past it when this returns, so whatever changes from now
// on carries a later ctime, and whatever changed before carries this one or
// an earlier one.
timespec FileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (;;) {
    timespec coarse{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (coarse.tv_sec > now.tv_sec || (coarse.tv_sec == now.tv_sec && coarse.tv_nsec > now.tv_nsec))
      return now;
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

bool ChangedSince(const struct stat& st, const timespec& t) {
  return st.st_ctim.tv_sec > t.tv_sec ||
         (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec > t.tv_nsec);
}

// fs::RemoveCopied, with one more condition for the layer to fold in: a
// file, link or special file goes only when its inode has not changed
// (ctime) since the copy started. A file deleted during the copy, or by this
// very removal, frees its inode, which a file created next may get at once;
// by device and inode alone that newcomer would pass for copied and be
// removed unread. A file modified after it was read stays for the same
// reason. Returns the number of entries left behind.
Result<uint64_t> RemoveCopiedUnchanged(int src_dir, std::string_view name,
                                       const fs::CopyManifest& copied, const timespec& started,
                                       std::string_view display) {
  uint64_t left = 0;
  auto removable = [&](const struct stat& st) {
    return copied.entries.contains({st.st_dev, st.st_ino}) &&
           (S_ISDIR(st.st_mode) || !ChangedSince(st, started));
  };
  auto unlink = [&](int dir_fd, const std::string& entry, int flags, std::string_view shown) {
    if (::unlinkat(dir_fd, entry.c_str(), flags) == 0 || errno == ENOENT) return Status(Ok());
    // A directory that still holds what was not copied stays.
    if (flags == AT_REMOVEDIR && (errno == ENOTEMPTY || errno == EEXIST)) return Status(Ok());
    return Status(Fail(Error::FromErrno(fmt::format("unlinkat {}", shown), errno)));
  };
  std::string top_name(name);
  auto top = TRY(fs::OpenEntryNoFollow(src_dir, top_name, display));
  if (!removable(top.st)) return uint64_t{1};
  if (top.kind != fs::EntryKind::kDirectory) {
    TRY(unlink(src_dir, top_name, 0, display));
    return uint64_t{0};
  }
  auto visit = [&](fs::WalkEntry& e) -> Status {
    if (!removable(e.st)) {
      ++left;
      e.descend = false;
      return Ok();
    }
    if (e.kind == fs::EntryKind::kDirectory) return Ok();
    return unlink(e.parent_fd, e.name, 0, fmt::format("{}/{}", display, e.path));
  };
  auto leave = [&](fs::WalkEntry& e) -> Status {
    struct stat now {};
    if (::fstatat(e.parent_fd, e.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_ino != e.st.st_ino || now.st_dev != e.st.st_dev)
      return Ok();  // renamed away meanwhile: not what was copied
    return unlink(e.parent_fd, e.name, AT_REMOVEDIR, fmt::format("{}/{}", display, e.path));
  };
  TRY(fs::WalkTree(top.fd.get(), visit, leave));
  TRY(unlink(src_dir, top_name, AT_REMOVEDIR, display));
  return left;
}

// Copies the source to the destination, syncs the copy, then removes from
// the source what was copied and has not changed since. Sockets and devices
// cannot be copied; they go with the source all the same.
Result<MoveResult> CopyThenRemoveCopied(int src_dir, std::string_view name, int dst_dir,
                                        std::string_view dst_name, std::string_view display) {
  std::vector<std::pair<dev_t, ino_t>> special;
  auto skipped = [&](const fs::WalkEntry& e) {
    log::Logf("[SiteDelete] skipped special file | path={} mode={:o}",
              EscapeField(fmt::format("{}/{}", display, e.path)),
              static_cast<unsigned>(e.st.st_mode));
    special.emplace_back(e.st.st_dev, e.st.st_ino);
  };
  const timespec started = FileClockNow();
  fs::CopyManifest copied = TRY(fs::CopyTree(src_dir, name, dst_dir, dst_name, display, skipped));
  // The copy must be on disk before the source goes.
  if (::syncfs(dst_dir) != 0) {
    Error err = Error::FromErrno(fmt::format("sync copy of {}", display), errno);
    (void)fs::RemoveTree(dst_dir, dst_name);
    return Fail(std::move(err));
  }
  copied.entries.insert(special.begin(), special.end());
  MoveResult moved;
  moved.left_behind = TRY(RemoveCopiedUnchanged(src_dir, name, copied, started, display));
  StampNow(dst_dir, dst_name);
  return moved;
}

}  // namespace

std::string TrashTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string uniqueTrashPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  std::string base = BaseName(path);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string stem = path.substr(0, path.size() - ext.size());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{}-{}{}", stem, ns, ext);
}

Result<UniqueFd> OpenTrustedDir(const std::string& dir) {
  fs::Anchored anchored = TRY(fs::Anchor(dir));
  return fs::OpenDirBeneath(anchored.anchor.get(), anchored.rest, fs::Links::kNone, dir);
}

Result<UniqueFd> OpenTrashScope(const std::string& root, std::string_view scope) {
  std::string dir = fmt::format("{}/{}", root, scope);
  TRY(fs::MkdirAll(dir, kTrashDirMode));
  return OpenTrustedDir(dir);
}

Result<std::optional<fs::ParentEntry>> ReachEntry(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean.empty() || clean.front() != '/' || clean == "/")
    return Fail(Errorf(Code::kInvalidArgument, "open {}: not an absolute path below /", path));
  // The anchor of the directory that holds the entry, so that the entry
  // itself is always reached beneath it, even when it is the first directory
  // the account owns.
  auto anchored = fs::Anchor(DirName(clean));
  if (!anchored) {
    if (anchored.error().Is(Code::kNotFound)) return std::optional<fs::ParentEntry>();
    return Fail(anchored.error());
  }
  std::string name = BaseName(clean);
  std::string rel = anchored->rest.empty() ? name : anchored->rest + "/" + name;
  auto parent = fs::OpenParentBeneath(anchored->anchor.get(), rel, fs::Links::kBeneath, clean);
  if (!parent) {
    if (parent.error().Is(Code::kNotFound)) return std::optional<fs::ParentEntry>();
    return Fail(parent.error());
  }
  auto st = TRY(LstatAt(parent->dir.get(), parent->name, clean));
  if (!st) return std::optional<fs::ParentEntry>();
  return std::optional<fs::ParentEntry>(std::move(*parent));
}

Result<MoveResult> MoveEntry(int src_dir, std::string_view name, int dst_dir,
                             std::string_view dst_name, std::string_view display) {
  if (!TRY(LstatAt(src_dir, name, display))) return MoveResult{.absent = true};
  auto renamed = fs::TryRenameNoReplace(src_dir, name, dst_dir, dst_name, display);
  if (renamed && *renamed) {
    StampNow(dst_dir, dst_name);
    return MoveResult{};
  }
  if (!renamed) {
    if (renamed.error().Is(Code::kAlreadyExists)) return Fail(renamed.error());
    // Gone meanwhile, or a rename the file system cannot do (a directory
    // from an overlay's lower layer): look again, then copy.
    if (!TRY(LstatAt(src_dir, name, display))) return MoveResult{.absent = true};
  }
  return CopyThenRemoveCopied(src_dir, name, dst_dir, dst_name, display);
}

}  // namespace tarnhold::sites
