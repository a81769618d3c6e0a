#include "certs/cert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/uuid.h"

namespace tarnhold::certs {

FileSet::~FileSet() {
  for (const auto& s : staged_) ::unlink(s.tmp.c_str());
}

Status FileSet::Stage(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  std::string base = path.substr(path.rfind('/') + 1);
  std::string tmp = fmt::format("{}/.{}.{}.tmp", dir, base, NewUUID().substr(0, 8));
  // The umask could only narrow the mode; fchmod below makes it exact.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Fail(Error::FromErrno("open " + tmp, errno));
  auto fail = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(std::string(op) + " " + tmp, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (auto st = WriteAll(fd.get(), data, "write " + tmp); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  staged_.push_back({tmp, path});
  return Ok();
}

Status FileSet::Commit() {
  std::vector<std::string> dirs;
  while (!staged_.empty()) {
    const Staged& s = staged_.front();
    if (::rename(s.tmp.c_str(), s.path.c_str()) != 0)
      return Fail(Error::FromErrno("rename " + s.path, errno));
    std::string dir = DirName(s.path);
    if (dirs.empty() || dirs.back() != dir) dirs.push_back(dir);
    staged_.erase(staged_.begin());
  }
  for (const auto& dir : dirs) {
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid()) (void)::fsync(d.get());
  }
  return Ok();
}

}  // namespace tarnhold::certs
