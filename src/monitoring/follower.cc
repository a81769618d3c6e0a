/*
 * Follows a log by name with a loop that opens the file, reads until no data is left, and then
 * checks for truncation or a changed name before sleeping. Run drives it: open sets the
 * descriptor, identity and position, and consume cuts each chunk into lines for the sink, carrying
 * an unfinished line over in partial_. A descriptor of -1 is the signal to open the name again.
 * Offsets given to the sink count from the start of the file whose identity goes with them.
 */
#include "monitoring/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "metrics/metrics.h"

namespace tarnhold::monitoring {

namespace {

using Clock = std::chrono::steady_clock;

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Follower::Follower(std::string path, StartPosition start, FollowerOptions options)
    : path_(std::move(path)), start_(start), options_(options) {}

Follower::~Follower() { close(); }

void Follower::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Follower::report(FollowerSink& sink, const std::string& text) {
  // Just the latest text is remembered, and a successful open clears it, so the same failure is
  // reported again after a recovery.
  if (text == lastError_) return;
  lastError_ = text;
  sink.Error(text);
}

bool Follower::open(FollowerSink& sink) {
  // stat first: opening a FIFO for reading would wait for a writer.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    report(sink, Error::FromErrno("stat " + path_, errno).Message());
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    report(sink, path_ + ": not a regular file");
    return false;
  }
  // The name may have changed since the stat, so O_NONBLOCK keeps a FIFO from blocking here and
  // the fstat below checks what was really opened.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report(sink, Error::FromErrno("open " + path_, errno).Message());
    return false;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    report(sink, path_ + ": not a regular file");
    return false;
  }
  fd_ = fd;
  id_ = IdentityOf(st);
  int64_t at = 0;
  // The saved position counts for the first successful open alone; failed attempts leave it in
  // force. An offset of 500 on a 300-byte file starts at 0.
  if (firstOpen_) {
    bool same = !start_.identity || *start_.identity == id_;
    if (start_.offset > 0 && same && st.st_size >= start_.offset) at = start_.offset;
  }
  firstOpen_ = false;
  if (at > 0 && ::lseek(fd_, at, SEEK_SET) != at) at = 0;
  pos_ = at;
  partial_.clear();
  skipping_ = false;
  lastError_.clear();
  return true;
}

void Follower::consume(std::string_view data, FollowerSink& sink) {
  int64_t base = pos_;
  size_t i = 0;
  while (i < data.size()) {
    size_t nl = data.find('\n', i);
    if (nl == data.npos) {
      if (!skipping_) {
        partial_.append(data.substr(i));
        if (partial_.size() > options_.max_line) {
          skipping_ = true;
          // Swapping frees the memory, which clear would keep. Until the line end, further bytes
          // are dropped unstored.
          std::string().swap(partial_);
        }
      }
      break;
    }
    // With base 100 and data "ab\ncd", the line "ab" ends at 103, "cd" waits in partial_, and pos_
    // becomes 105.
    int64_t end = base + static_cast<int64_t>(nl) + 1;
    std::string_view piece = data.substr(i, nl - i);
    if (skipping_) {
      skipping_ = false;
      sink.TooLong(end, id_);
    } else if (partial_.empty()) {
      if (piece.size() > options_.max_line) {
        sink.TooLong(end, id_);
      } else {
        sink.Line(piece, end, id_);
      }
    } else {
      partial_.append(piece);
      if (partial_.size() > options_.max_line) {
        sink.TooLong(end, id_);
      } else {
        sink.Line(partial_, end, id_);
      }
      partial_.clear();
      if (partial_.capacity() > (64 << 10)) std::string().swap(partial_);
    }
    i = nl + 1;
  }
  pos_ += static_cast<int64_t>(data.size());
}

Status Follower::Run(const Context& ctx, FollowerSink& sink) {
  // Left uninitialised: pages become resident only as reads fill them.
  std::unique_ptr<char[]> buf(new char[options_.chunk]);
  Clock::time_point last_data = Clock::now();
  // When the name stopped pointing at our file; min() while it still does.
  Clock::time_point moved_at = Clock::time_point::min();
  while (!ctx.Done()) {
    if (fd_ < 0) {
      if (!open(sink)) {
        if (!ctx.SleepFor(options_.poll)) break;
        continue;
      }
      last_data = Clock::now();
      moved_at = Clock::time_point::min();
    }
    ssize_t n = ::read(fd_, buf.get(), options_.chunk);
    if (n > 0) {
      consume(std::string_view(buf.get(), static_cast<size_t>(n)), sink);
      last_data = Clock::now();
      if (struct stat now{}; metrics::Enabled() && ::fstat(fd_, &now) == 0) {
        metrics::AccessLogLag(std::max<int64_t>(0, now.st_size - pos_));
      }
      TRY(sink.Caught());
      // Reads on until no data is left, so the checks below run with everything written so far
      // consumed.
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report(sink, Error::FromErrno("read " + path_, errno).Message());
      if (!ctx.SleepFor(options_.poll)) break;
      continue;
    }
    // At the end of what was written so far.
    metrics::AccessLogLag(0);
    struct stat own {};
    if (::fstat(fd_, &own) == 0 && own.st_size < pos_) {
      // Truncated in place: what is there now is new.
      if (::lseek(fd_, 0, SEEK_SET) == 0) {
        pos_ = 0;
        partial_.clear();
        skipping_ = false;
        continue;
      }
    }
    struct stat named {};
    bool moved = ::stat(path_.c_str(), &named) != 0 || IdentityOf(named) != id_;
    if (!moved) {
      moved_at = Clock::time_point::min();
    } else {
      if (moved_at == Clock::time_point::min()) moved_at = Clock::now();
      // Counting from the later of the two gives a file that was idle long before its rename the
      // full quiet time.
      auto quiet_since = std::max(last_data, moved_at);
      if (Clock::now() - quiet_since >= options_.quiet) {
        // The old file is done; the name's file is read from its start.
        close();
        continue;
      }
    }
    if (!ctx.SleepFor(options_.poll)) break;
  }
  return Fail(ctx.Err());
}

}  // namespace tarnhold::monitoring
