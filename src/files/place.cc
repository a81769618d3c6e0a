#include "files/place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/uuid.h"
#include "files/upload_paths.h"

namespace tarnhold::files {

namespace {

constexpr size_t kCopyChunk = 1 << 20;

Result<UniqueFd> OpenDirPerComponent(const std::string& path) {
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return Fail(Error::FromErrno("open /", errno));
  size_t pos = 1;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty()) continue;
    UniqueFd next(
        ::openat(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return Fail(Error::FromErrno("open " + path, errno));
    cur = std::move(next);
  }
  return cur;
}

// renameat2 with RENAME_NOREPLACE; where the file system refuses the flag,
// link + unlink gives the same no-replace guarantee for regular files.
int RenameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  (void)::unlinkat(from_dir, from, 0);
  return 0;
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  if (err == EEXIST) return Error("destination already exists", Code::kAlreadyExists);
  return Error::FromErrno(fmt::format("rename {} {}", from, to), err);
}

// Copies every byte of src into dst from offset 0, in kernel space where
// the file systems allow it.
Status CopyBytes(int src, int dst, const std::string& dst_path) {
  off_t in = 0, out = 0;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(src, &in, dst, &out, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return Fail(Error::FromErrno("write " + dst_path, errno));
      kernel_copy = false;
      buf.resize(kCopyChunk);
    }
    ssize_t n = ::pread(src, buf.data(), buf.size(), in);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) return Ok();
    in += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(dst, buf.data() + done, n - done, out);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write " + dst_path, errno));
      }
      done += w;
      out += w;
    }
  }
}

int FchownRetry(int fd, uid_t uid, gid_t gid) {
  for (;;) {
    if (::fchown(fd, uid, gid) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Result<TargetDir> openTargetDir(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd >= 0) return TargetDir{UniqueFd(fd), path};
  if (errno != ENOSYS) return Fail(Error::FromErrno("open " + path, errno));
  return TargetDir{TRY(OpenDirPerComponent(path)), path};
}

std::string tempName(std::string_view name, std::string_view suffix) {
  // "." + name + suffix + 36-character UUID within one 255-byte element.
  size_t room = 255 - 1 - suffix.size() - 36;
  return "." + shortenName(name, room) + std::string(suffix) + NewUUID();
}

Status publishNoReplace(const TargetDir& dir, const std::string& tmp, const std::string& name) {
  int err = RenameNoReplace(dir.fd.get(), tmp.c_str(), dir.fd.get(), name.c_str());
  if (err == 0) return Ok();
  return Fail(RenameError(JoinPath(dir.path, tmp), JoinPath(dir.path, name), err));
}

Result<UniqueFd> copyFileSynced(int src_fd, const TargetDir& dir, const std::string& name) {
  std::string tmp = tempName(name, ".uploading-");
  std::string tmp_path = JoinPath(dir.path, tmp);
  UniqueFd out(::openat(dir.fd.get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempFileMode));
  if (!out.valid()) return Fail(Error::FromErrno("open " + tmp_path, errno));
  auto st = [&]() -> Status {
    TRY(CopyBytes(src_fd, out.get(), tmp_path));
    if (::fsync(out.get()) != 0) return Fail(Error::FromErrno("sync " + tmp_path, errno));
    return publishNoReplace(dir, tmp, name);
  }();
  if (!st) {
    (void)::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    return Fail(st.error());
  }
  return out;
}

Result<UniqueFd> moveFileAtomicOrCopy(const std::string& source, const TargetDir& dir,
                                      const std::string& name) {
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return Fail(Error::FromErrno("open " + source, errno));
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return Fail(Error::FromErrno("stat " + source, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Error("temp upload is not a regular file", Code::kInvalidArgument));
  std::string dest = JoinPath(dir.path, name);

  // A rename does not flush: the bytes go to stable storage before the
  // name can appear in the site.
  if (::fsync(src.get()) != 0) return Fail(Error::FromErrno("sync " + source, errno));
  UniqueFd placed;
  int err = RenameNoReplace(AT_FDCWD, source.c_str(), dir.fd.get(), name.c_str());
  if (err == 0) {
    placed = std::move(src);
  } else if (err == EXDEV) {
    placed = TRY(copyFileSynced(src.get(), dir, name));
    // Best effort: the caller's spool clean-up removes and reports it.
    (void)::unlink(source.c_str());
  } else {
    return Fail(RenameError(source, dest, err));
  }
  TRY(syncDir(dir));
  return placed;
}

Status syncDir(const TargetDir& dir) {
  if (::fsync(dir.fd.get()) != 0) return Fail(Error::FromErrno("sync " + dir.path, errno));
  return Ok();
}

Status syncParentDir(const std::string& path) {
  std::string parent = DirName(path);
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + parent, errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("sync " + parent, errno));
  return Ok();
}

Result<UserIDs> lookupUserIDs(const std::string& user) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  int rc = EINVAL;
  if (user.find('\0') == std::string::npos)
    rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0)
    return Fail(
        Wrapf(Error::FromErrno("user: lookup username", rc), "lookup linux user {}", Quote(user)));
  if (found == nullptr)
    return Fail(Wrapf(Error("user: unknown user " + user, Code::kNotFound), "lookup linux user {}",
                      Quote(user)));
  return UserIDs{found->pw_uid, found->pw_gid};
}

Status applyUploadPermissions(const TargetDir& dir, int file_fd, const std::string& file_path,
                              const UserIDs& ids) {
  if (int err = FchownRetry(file_fd, ids.uid, ids.gid); err != 0)
    return Fail(Wrap(Error::FromErrno("chown " + file_path, err), "chown uploaded file"));
  if (::fchmod(file_fd, kPlacedFileMode) != 0)
    return Fail(Wrap(Error::FromErrno("chmod " + file_path, errno), "chmod uploaded file"));
  if (int err = FchownRetry(dir.fd.get(), ids.uid, ids.gid); err != 0)
    return Fail(Wrap(Error::FromErrno("chown " + dir.path, err), "chown target directory"));
  return Ok();
}

}  // namespace tarnhold::files
