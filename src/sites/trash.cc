#include "sites/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace tarnhold::sites {

namespace {

constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in a directory, "." and ".." left out. Reads a duplicate of the
// descriptor so the caller's stays usable.
Result<std::vector<std::string>> ListNames(int dir_fd, const std::string& display) {
  int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(Error::FromErrno("open " + display, errno));
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    int err = errno;
    ::close(dup_fd);
    return Fail(Error::FromErrno("open " + display, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdir " + display, err));
  return names;
}

Status CopyBytes(int in, int out, const std::string& display) {
  bool use_cfr = true;
  for (;;) {
    ssize_t n = -1;
    if (use_cfr) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        use_cfr = false;
        continue;
      }
    } else {
      n = ::sendfile(out, in, nullptr, 1 << 30);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("copy " + display, errno));
    }
    if (n == 0) return Ok();
  }
}

// Copies the entry `src_name` of `src_dir` to `dst_name` in `dst_dir`.
Status CopyEntry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                 const std::string& display);

// Fills the (empty) directory `dst` with the contents of `src`.
Status CopyDirContents(int src, int dst, const std::string& display) {
  auto names = TRY(ListNames(src, display));
  for (const auto& n : names) TRY(CopyEntry(src, n, dst, n, display + "/" + n));
  return Ok();
}

Status CopyEntry(int src_dir, const std::string& src_name, int dst_dir, const std::string& dst_name,
                 const std::string& display) {
  const char* from = src_name.c_str();
  const char* to = dst_name.c_str();
  struct stat st {};
  if (::fstatat(src_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("lstat " + display, errno));
  mode_t perm = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: {
      UniqueFd src(::openat(src_dir, from, kOpenDir));
      if (!src.valid()) return Fail(Error::FromErrno("open " + display, errno));
      if (::mkdirat(dst_dir, to, 0700) != 0)
        return Fail(Error::FromErrno("mkdir " + display, errno));
      UniqueFd dst(::openat(dst_dir, to, kOpenDir));
      if (!dst.valid()) return Fail(Error::FromErrno("open " + display, errno));
      TRY(CopyDirContents(src.get(), dst.get(), display));
      // The mode comes last, so a read-only directory can still be filled.
      if (::fchmod(dst.get(), perm) != 0) return Fail(Error::FromErrno("chmod " + display, errno));
      return Ok();
    }
    case S_IFLNK: {
      std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlinkat(src_dir, from, buf.data(), buf.size());
      if (n < 0) return Fail(Error::FromErrno("readlink " + display, errno));
      buf.resize(static_cast<size_t>(n));
      if (::symlinkat(buf.c_str(), dst_dir, to) != 0)
        return Fail(Error::FromErrno("symlink " + display, errno));
      return Ok();
    }
    case S_IFREG: {
      // O_NONBLOCK: should a FIFO take the file's place meanwhile, open must
      // not wait for a writer; the type is checked again on the descriptor.
      UniqueFd in(::openat(src_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in.valid()) return Fail(Error::FromErrno("open " + display, errno));
      struct stat ist {};
      if (::fstat(in.get(), &ist) != 0 || !S_ISREG(ist.st_mode))
        return Fail(Errorf("copy {}: file changed during copy", display));
      UniqueFd out(::openat(dst_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!out.valid()) return Fail(Error::FromErrno("create " + display, errno));
      TRY(CopyBytes(in.get(), out.get(), display));
      if (::fchmod(out.get(), perm) != 0) return Fail(Error::FromErrno("chmod " + display, errno));
      return Ok();
    }
    case S_IFIFO:
      // Recreated, never opened: opening a FIFO waits for a writer forever.
      if (::mkfifoat(dst_dir, to, 0600) != 0 || ::fchmodat(dst_dir, to, perm, 0) != 0)
        return Fail(Error::FromErrno("mkfifo " + display, errno));
      return Ok();
    default:
      log::Logf("[SiteDelete] skipped special file | path={} mode={:o}", display,
                static_cast<unsigned>(st.st_mode));
      return Ok();
  }
}

void StampNow(const std::string& path) {
  (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// Copies `source` to `target` on another file system, syncs the copy once,
// then removes the source. A failed copy is removed again.
Status CopyThenRemove(const std::string& source, const std::string& target) {
  UniqueFd src_parent(::open(DirName(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src_parent.valid()) return Fail(Error::FromErrno("open " + DirName(source), errno));
  UniqueFd dst_parent(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dst_parent.valid()) return Fail(Error::FromErrno("open " + DirName(target), errno));
  std::string src_name = BaseName(source), dst_name = BaseName(target);
  struct stat st {};
  if (::fstatat(src_parent.get(), src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("lstat " + source, errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISFIFO(st.st_mode))
    return Fail(Errorf("copy {}: not a file or directory", source));
  // The cleanup below must only ever remove what this copy created.
  if (::fstatat(dst_parent.get(), dst_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(Error::FromErrno("create " + target, EEXIST));
  Status copied = CopyEntry(src_parent.get(), src_name, dst_parent.get(), dst_name, source);
  if (!copied) {
    (void)RemoveAllAt(dst_parent.get(), dst_name, target);
    return copied;
  }
  if (::syncfs(dst_parent.get()) != 0) {
    int err = errno;
    (void)RemoveAllAt(dst_parent.get(), dst_name, target);
    return Fail(Error::FromErrno("sync " + target, err));
  }
  (void)::fsync(dst_parent.get());
  return RemoveAllAt(src_parent.get(), src_name, source);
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

Status movePath(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    StampNow(target);
    return Ok();
  }
  int rename_err = errno;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + source, errno));
  // Only a taken target is final; anything else (another file system
  // above all) gets the copy.
  if (rename_err == EEXIST)
    return Fail(Error::FromErrno("rename " + source + " " + target, rename_err));
  TRY(CopyThenRemove(source, target));
  StampNow(target);
  return Ok();
}

Status RemoveAllAt(int dir_fd, const std::string& name, const std::string& display) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("lstat " + display, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
      return Fail(Error::FromErrno("unlinkat " + display, errno));
    return Ok();
  }
  {
    UniqueFd fd(::openat(dir_fd, name.c_str(), kOpenDir));
    if (!fd.valid()) return Fail(Error::FromErrno("open " + display, errno));
    auto names = TRY(ListNames(fd.get(), display));
    for (const auto& n : names) TRY(RemoveAllAt(fd.get(), n, display + "/" + n));
  }
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno("unlinkat " + display, errno));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::string clean = CleanPath(path);
  if (clean == "/" || clean == ".") return Fail(Errorf("refusing to remove {}", clean));
  UniqueFd parent(::open(DirName(clean).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::FromErrno("open " + DirName(clean), errno));
  }
  return RemoveAllAt(parent.get(), BaseName(clean), clean);
}

}  // namespace tarnhold::sites
