/*
 * Deletes expired trash entries for good, one bounded pass per interval. The ticker in Start calls
 * cleanup, which fixes one cutoff time and one purge budget and hands both to cleanupScope for
 * each scope in turn. cleanupScope first lists the expired names and only then removes them,
 * through the same directory descriptor. Failures are logged and never end the pass, so an entry
 * that could not be removed is met again in the next one.
 */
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
                                       std::function<Clock::time_point()> now, size_t max_per_pass)
    : root_(std::move(root)),
      retention_(retention),
      interval_(interval),
      now_(std::move(now)),
      maxPerPass_(max_per_pass) {}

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
  // An entry stamped exactly at the cutoff counts as expired. With a retention of 7 days, a pass
  // at noon on the 15th purges what was moved in up to noon on the 8th.
  Clock::time_point cutoff = now_() - retention_;
  size_t budget = maxPerPass_;
  for (const auto& scope : recursiveScopes_)
    budget -= cleanupScope(root_ + "/" + scope, cutoff, budget);
}

size_t TrashCleanupWorker::cleanupScope(const std::string& dir, Clock::time_point cutoff,
                                        size_t budget) {
  auto fd = OpenTrustedDir(dir);
  if (!fd) {
    // A scope directory is created by the first move into it, so a missing one just means there is
    // nothing to purge.
    if (!fd.error().Is(Code::kNotFound))
      log::Logf("[TrashCleanup] read failed | dir={} error={}", EscapeField(dir),
                EscapeField(fd.error().Message()));
    return 0;
  }
  // The direct entries with their own times (a link's own, never its
  // target's), in name order; none is entered. The walk stops at the
  // pass's limit.
  std::vector<std::string> expired;
  bool capped = false;
  auto listed = fs::WalkTree(fd->get(), [&](fs::WalkEntry& e) -> Status {
    e.descend = false;
    auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(e.st.st_mtim.tv_sec) +
        std::chrono::nanoseconds(e.st.st_mtim.tv_nsec)));
    if (mtime > cutoff) return Ok();
    if (expired.size() == budget) {
      // The walk can only be stopped by an error; this flag tells that stop from a real read
      // failure, so the names gathered so far are still purged.
      capped = true;
      return Fail(Error("pass limit reached"));
    }
    expired.push_back(e.name);
    return Ok();
  });
  if (!listed && !capped) {
    log::Logf("[TrashCleanup] read failed | dir={} error={}", EscapeField(dir),
              EscapeField(listed.error().Message()));
    return 0;
  }
  if (capped)
    log::Logf(
        "[TrashCleanup] pass limit of {} entries reached | dir={} the rest waits for the next pass",
        maxPerPass_, EscapeField(dir));
  for (const auto& name : expired) {
    std::string path = fmt::format("{}/{}", dir, name);
    if (auto removed = fs::RemoveTree(fd->get(), name, path); !removed) {
      log::Logf("[TrashCleanup] purge failed | path={} error={}", EscapeField(path),
                EscapeField(removed.error().Message()));
      continue;
    }
    log::Logf("[TrashCleanup] purged expired trash | path={}", EscapeField(path));
  }
  // Failed removals count too. The result never exceeds the budget, so the caller's unsigned
  // subtraction cannot wrap.
  return expired.size();
}

}  // namespace tarnhold::sites
