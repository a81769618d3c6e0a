/*
 * Creates directories, replaces files and inspects paths with direct system calls, turning errno
 * into errors that name the operation and the path. Dir and JoinPath rest on CleanPath, and
 * MkdirAll and WriteFileAtomic use Dir to find the directory to work in.
 */
#include "sites/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/uuid.h"

namespace tarnhold::sites {

Status MkdirAll(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + clean, ENOTDIR));
  }
  std::string parent = Dir(clean);
  // Recurses up to the nearest existing directory, then creates downwards: with only /a present,
  // /a/b/c makes /a/b first. The comparison ends the recursion where a path is its own parent, as
  // "/" is.
  if (parent != clean) TRY(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno. EEXIST with a directory in place means
    // another process created it in between, which counts as success.
    int err = errno;
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno("mkdir " + clean, err));
  }
  if (::chmod(clean.c_str(), mode) != 0) return Fail(Error::FromErrno("chmod " + clean, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = fmt::format("{}/.{}.tmp-{}", Dir(path), Base(path), NewUUID().substr(0, 8));
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the contents private until
  // fchmod sets the final mode.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + tmp, errno));
  // Takes err as an argument, so errno is read before unlink can change it.
  auto fail = [&](std::string op, int err) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(op + " " + path, err));
  };
  if (auto st = WriteAll(fd.get(), data, "write " + path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The new file is already in place, so a failure to sync the directory is not reported.
  UniqueFd dir(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return Ok();
}

namespace {
// A dangling symbolic link shows the difference: Lstat returns the link itself, Stat returns
// nullopt.
Result<std::optional<struct stat>> StatWith(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
  return Fail(Error::FromErrno((follow ? "stat " : "lstat ") + path, errno));
}
}  // namespace

Result<std::optional<struct stat>> Lstat(const std::string& path) { return StatWith(path, false); }
Result<std::optional<struct stat>> Stat(const std::string& path) { return StatWith(path, true); }

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this case an empty first part would turn "b" into the absolute "/b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string Dir(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// Drops trailing slashes first, so "/a/b/" gives "b", while "/" stays "/".
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace tarnhold::sites
