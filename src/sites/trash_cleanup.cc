#include "sites/trash_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "daemon/ticker.h"
#include "sites/trash.h"

namespace tarnhold::sites {

namespace {

constexpr int64_t kDefaultRetentionDays = 30;
constexpr int64_t kMinRetentionDays = 7;
constexpr int64_t kDefaultIntervalSeconds = 86400;
constexpr int64_t kMinIntervalSeconds = 60;
// Far above any sensible setting, and low enough that the durations never
// overflow (an overflowed retention would purge the whole trash).
constexpr int64_t kMaxSeconds = int64_t{100000} * 86400;

}  // namespace

int64_t envInt(const char* name, int64_t def) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return def;
  auto v = ParseInt(raw);
  if (!v) {
    log::Logf("[TrashCleanup] invalid {}={}, using {}", name, Quote(raw), def);
    return def;
  }
  return *v;
}

TrashCleanupWorker NewTrashCleanupWorkerFromEnv() {
  int64_t days =
      std::max(envInt("SITE_TRASH_RETENTION_DAYS", kDefaultRetentionDays), kMinRetentionDays);
  int64_t secs =
      std::max(envInt("SITE_TRASH_CLEANUP_INTERVAL", kDefaultIntervalSeconds), kMinIntervalSeconds);
  return TrashCleanupWorker(paths::kTrashRoot,
                            std::chrono::seconds(std::min(days, kMaxSeconds / 86400) * 86400),
                            std::chrono::seconds(std::min(secs, kMaxSeconds)));
}

TrashCleanupWorker::TrashCleanupWorker(std::string root, std::chrono::seconds retention,
                                       std::chrono::seconds interval,
                                       std::function<Clock::time_point()> now)
    : root_(std::move(root)), retention_(retention), interval_(interval), now_(std::move(now)) {}

Status TrashCleanupWorker::Start(const Context& ctx) {
  log::Logf("[TrashCleanup] worker started | root={} retention={} interval={}", root_,
            FormatDuration(retention_), FormatDuration(interval_));
  daemon::RunTicker(ctx, interval_, true, [this](const Context&) { cleanup(); });
  return Fail(ctx.Err());
}

void TrashCleanupWorker::cleanup() {
  Clock::time_point cutoff = now_() - retention_;
  for (const auto& scope : recursiveScopes_) cleanupScope(JoinPath(root_, scope), cutoff);
}

void TrashCleanupWorker::cleanupScope(const std::string& dir, Clock::time_point cutoff) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENOENT)
      log::Logf("[TrashCleanup] read failed | dir={} error={}", dir,
                Error::FromErrno("open " + dir, errno).Message());
    return;
  }
  std::vector<std::string> names;
  {
    int dup_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
    if (!d) {
      if (dup_fd >= 0) ::close(dup_fd);
      log::Logf("[TrashCleanup] read failed | dir={} error={}", dir,
                Error::FromErrno("open " + dir, errno).Message());
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      log::Logf("[TrashCleanup] stat failed | path={} error={}", path,
                Error::FromErrno("lstat " + path, errno).Message());
      continue;
    }
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > cutoff) continue;
    if (auto removed = RemoveAllAt(fd.get(), name, path); !removed) {
      log::Logf("[TrashCleanup] purge failed | path={} error={}", path, removed.error().Message());
      continue;
    }
    log::Logf("[TrashCleanup] purged expired trash | path={}", path);
  }
}

}  // namespace tarnhold::sites
