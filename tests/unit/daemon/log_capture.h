// Captures the daemon logger's lines through a pipe for the lifetime of the
// object. Lines are kept without their time prefix (which is checked), with
// the moment each one arrived.
//
// Thread safety: Lines/Entries/WaitFor may be called while other threads
// log. Let the tasks that log finish before the capture is destroyed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tarnhold::testing {

class LogCapture {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::string text;  // without the time prefix
  };

  LogCapture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    log::SetFdForTesting(fds_[1]);
    reader_ = std::thread([this] { readLoop(); });
  }

  ~LogCapture() {
    log::SetFdForTesting(-1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged before the call: a marker goes through the logger
  // behind them, and the reader has taken them in once it sees the marker.
  std::vector<Entry> Entries() {
    uint64_t id = ++syncs_sent_;
    log::Logf("{}{}", kSyncMarker, id);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return synced_ >= id; }))
      ADD_FAILURE() << "log capture: the reader did not catch up";
    return entries_;
  }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& e : Entries()) out.push_back(e.text);
    return out;
  }

  // Waits until pred holds for the lines captured so far.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::vector<std::string> lines;
      for (auto& e : entries_) lines.push_back(e.text);
      return pred(lines);
    });
  }

  // Waits until at least n captured lines start with prefix.
  bool WaitForCount(const std::string& prefix, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&](const std::vector<std::string>& lines) { return Count(lines, prefix) >= n; },
                   timeout);
  }

  // The line with every "latency=" and "duration=" value that reads as a
  // compact duration replaced by "<d>".
  static std::string MaskDurations(const std::string& line) {
    static const std::regex kDuration(
        R"(\b(latency|duration)=-?(\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s)(?=$| ))");
    return std::regex_replace(line, kDuration, "$1=<d>");
  }

  static size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  void readLoop() {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, kPrefix))
            << "log line without time prefix: " << line;
        std::string text = m.empty() ? line : line.substr(m.length(0));
        {
          std::lock_guard lock(mu_);
          if (text.starts_with(kSyncMarker)) {
            synced_ = std::stoull(text.substr(kSyncMarker.size()));
          } else {
            entries_.push_back({std::chrono::steady_clock::now(), std::move(text)});
          }
        }
        cv_.notify_all();
      }
    }
  }

  static constexpr std::string_view kSyncMarker = "\x01log-capture-sync ";

  int fds_[2] = {-1, -1};
  std::atomic<uint64_t> syncs_sent_{0};
  uint64_t synced_ = 0;  // guarded by mu_
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace tarnhold::testing
