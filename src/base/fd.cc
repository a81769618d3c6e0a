/*
 * Opens files and moves whole contents through descriptors, reporting failures as Errors that name
 * the operation. Both whole-file readers open first and then share ReadToEnd, which loops until
 * read returns 0. They differ in what they accept: ReadFile sets no practical size limit, while
 * ReadRegularFile checks the file type and caps the size.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

namespace tarnhold {

Result<UniqueFd> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return UniqueFd(fd);
}

namespace {

// Reads fd to its end; more than max_bytes is refused as it arrives (the
// file may be longer than fstat said).
Result<std::string> ReadToEnd(const UniqueFd& fd, const std::string& path, size_t max_bytes) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) return text;
    // Tested before the append, so text stays within the limit: with max_bytes 10000, a chunk of
    // 8192 and then one of 1808 fit, and one more byte fails.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(Error(fmt::format("read {}: file is larger than {} bytes", path, max_bytes),
                        Code::kInvalidArgument));
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = TRY(OpenForReading(path));
  return ReadToEnd(fd, path, std::numeric_limits<size_t>::max());
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would wait forever.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return Fail(Error::FromErrno("open " + path, errno));
  UniqueFd fd(raw);
  struct stat st;
  // Asks the descriptor, not the path, so the answer is about the file that was opened even if the
  // name has changed since.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("open {}: not a regular file", path), Code::kInvalidArgument));
  }
  // O_NONBLOCK was needed for the open alone; callers get a descriptor with ordinary blocking
  // reads.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::FromErrno("open " + path, errno));
  }
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd = TRY(OpenRegularFile(path));
  return ReadToEnd(fd, path, max_bytes);
}

Status WriteAll(int fd, std::string_view data, const std::string& op) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(op, errno));
    }
    // After a short write only the unwritten tail goes into the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace tarnhold
