// An owned file descriptor, closed when it goes out of scope, and a whole-
// file reader for small files the agent owns (configuration and the like).
//
// Thread safety: a UniqueFd belongs to one owner; ReadFile is reentrant.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnhold {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens path for reading: "open <path>: <system message>" on failure.
Result<UniqueFd> OpenForReading(const std::string& path);

// The whole content of a file; "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Opens a regular file for reading. Anything else is refused with
// "open <path>: not a regular file" before a read can block (a FIFO) or run
// on without end (/dev/zero), symbolic links being followed first.
Result<UniqueFd> OpenRegularFile(const std::string& path);

// The content of a regular file of at most max_bytes; a longer one gives
// "read <path>: file is larger than <max_bytes> bytes".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Writes all of data, carrying on after short writes and interruptions;
// fails with "<op>: <system message>".
Status WriteAll(int fd, std::string_view data, const std::string& op = "write");

}  // namespace tarnhold
