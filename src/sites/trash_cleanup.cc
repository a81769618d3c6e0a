#include "sites/trash_cleanup.h"

#include <fmt/format.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/paths.h"
#include "daemon/ticker.h"
#include "metrics/metrics.h"
#include "sites/trash.h"

namespace tarnhold::sites {

TrashCleanupWorker NewTrashCleanupWorker(const config::DaemonConfig& cfg) {
  return TrashCleanupWorker(paths::kTrashRoot, std::chrono::days(cfg.SiteTrashRetentionDays),
                            std::chrono::seconds(cfg.SiteTrashCleanupInterval));
}

TrashCleanupWorker::TrashCleanupWorker(std::string root, std::chrono::seconds retention,
                                       std::chrono::seconds interval,
                                       std::function<Clock::time_point()> now)
    : root_(std::move(root)), retention_(retention), interval_(interval), now_(std::move(now)) {}

Status TrashCleanupWorker::Start(const Context& ctx) {
  log::Logf("[TrashCleanup] worker started | root={} retention={} interval={}", root_,
            FormatDuration(retention_), FormatDuration(interval_));
  daemon::RunTicker(ctx, interval_, true, [this](const Context&) {
    cleanup();
    // Entries that failed are logged and retried next pass; the pass ran.
    metrics::WorkerPass("trash_purge", true);
  });
  return Fail(ctx.Err());
}

void TrashCleanupWorker::cleanup() {
  Clock::time_point cutoff = now_() - retention_;
  for (const auto& scope : recursiveScopes_) cleanupScope(root_ + "/" + scope, cutoff);
}

void TrashCleanupWorker::cleanupScope(const std::string& dir, Clock::time_point cutoff) {
  auto fd = OpenTrustedDir(dir);
  if (!fd) {
    if (!fd.error().Is(Code::kNotFound))
      log::Logf("[TrashCleanup] read failed | dir={} error={}", EscapeField(dir),
                EscapeField(fd.error().Message()));
    return;
  }
  // The direct entries with their own times (a link's own, never its
  // target's), in name order; none is entered.
  std::vector<std::string> expired;
  auto listed = fs::WalkTree(fd->get(), [&](fs::WalkEntry& e) {
    e.descend = false;
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(e.st.st_mtim.tv_sec) +
        std::chrono::nanoseconds(e.st.st_mtim.tv_nsec)));
    if (mtime <= cutoff) expired.push_back(e.name);
    return Ok();
  });
  if (!listed) {
    log::Logf("[TrashCleanup] read failed | dir={} error={}", EscapeField(dir),
              EscapeField(listed.error().Message()));
    return;
  }
  for (const auto& name : expired) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (auto removed = fs::RemoveTree(fd->get(), name, path); !removed) {
      log::Logf("[TrashCleanup] purge failed | path={} error={}", EscapeField(path),
                EscapeField(removed.error().Message()));
      continue;
    }
    log::Logf("[TrashCleanup] purged expired trash | path={}", EscapeField(path));
  }
}

}  // namespace tarnhold::sites
