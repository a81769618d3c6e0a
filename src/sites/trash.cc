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

// Copies the source to the destination, syncs the copy, then removes from
// the source what was copied and has not changed since. Sockets and devices
// cannot be copied; they go with the source all the same.
Result<MoveResult> CopyThenRemoveCopied(int src_dir, std::string_view name, int dst_dir,
                                        std::string_view dst_name, std::string_view display) {
  auto skipped = [&](const fs::WalkEntry& e) {
    log::Logf("[SiteDelete] skipped special file | path={} mode={:o}",
              EscapeField(fmt::format("{}/{}", display, e.path)),
              static_cast<unsigned>(e.st.st_mode));
  };
  fs::CopyManifest copied = TRY(fs::CopyTree(src_dir, name, dst_dir, dst_name, display, skipped));
  // The copy must be on disk before the source goes.
  if (::syncfs(dst_dir) != 0) {
    Error err = Error::FromErrno(fmt::format("sync copy of {}", display), errno);
    (void)fs::RemoveTree(dst_dir, dst_name);
    return Fail(std::move(err));
  }
  MoveResult moved;
  moved.left_behind = TRY(fs::RemoveCopied(src_dir, name, copied, display));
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
