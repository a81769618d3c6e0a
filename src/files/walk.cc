#include "files/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace tarnhold::files {

namespace {

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

bool Openable(EntryKind kind) {
  return kind == EntryKind::kDirectory || kind == EntryKind::kRegular;
}

// Fills `out` for `name` inside dir_fd; returns 0 or an errno value. Links
// and special files are described by lstat and never opened, so no device
// is ever touched; a name swapped between the lstat and the open is caught
// by O_NOFOLLOW (a link), O_NONBLOCK (a FIFO cannot block) and the fstat of
// what was opened.
int OpenAt(int dir_fd, const char* name, OpenedEntry* out) {
  struct stat lst {};
  if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  EntryKind kind = KindOf(lst.st_mode);
  if (!Openable(kind)) {
    out->kind = kind;
    out->st = lst;
    return 0;
  }
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENXIO) {
      // Replaced by a link (ELOOP) or a socket (ENXIO) since the lstat.
      if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      kind = KindOf(lst.st_mode);
      if (Openable(kind)) return err;
      out->kind = kind;
      out->st = lst;
      return 0;
    }
    return err;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out->kind = KindOf(st.st_mode);
  out->st = st;
  if (Openable(out->kind)) out->fd = std::move(owned);
  return 0;
}

// The names in a directory (without "." and ".."), in ascending byte order.
Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& display) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(Error::FromErrno("read directory " + display, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return Fail(Error::FromErrno("read directory " + display, err));
  }
  // fdopendir shares the offset with dir_fd's duplicate; start from the top.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(Error::FromErrno("read directory " + display, err));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string orders by unsigned bytes (char_traits<char>::lt).
  std::sort(names.begin(), names.end());
  return names;
}

Status WalkDir(int dir_fd, const std::string& prefix, const WalkVisitor& visit) {
  auto names = TRY(ListNames(dir_fd, prefix.empty() ? "." : prefix));
  for (const std::string& name : names) {
    WalkEntry entry;
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    OpenedEntry opened;
    if (int err = OpenAt(dir_fd, name.c_str(), &opened); err != 0) {
      if (err == ENOENT) continue;  // vanished since the listing
      return Fail(Error::FromErrno("open " + entry.path, err));
    }
    entry.kind = opened.kind;
    entry.st = opened.st;
    entry.fd = opened.fd.get();
    TRY(visit(entry));
    if (entry.kind == EntryKind::kDirectory) TRY(WalkDir(opened.fd.get(), entry.path, visit));
  }
  return Ok();
}

}  // namespace

Status WalkTree(int root_fd, const WalkVisitor& visit) { return WalkDir(root_fd, "", visit); }

Result<UniqueFd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOTDIR) return Fail(Error(path + ": not a directory", Code::kFailedPrecondition));
    return Fail(Error::FromErrno("open " + path, err));
  }
  return UniqueFd(fd);
}

Result<OpenedEntry> OpenEntryNoFollow(int dir_fd, const std::string& name) {
  OpenedEntry out;
  if (int err = OpenAt(dir_fd, name.c_str(), &out); err != 0)
    return Fail(Error::FromErrno("open " + name, err));
  return out;
}

}  // namespace tarnhold::files
