// Trash retention: a periodic worker that deletes for good the vhost files
// and site trees that site removal moved into the trash, once they are older
// than the retention. Only the direct entries of the "sites" and "vhosts"
// scope directories are looked at; an entry's age is its own modification
// time (a move into the trash stamps it). Removal goes through the
// file-system layer: it never follows a link (a link in the trash is removed
// as a link) and holds a bounded number of descriptors however deep a tree.
//
// A pass purges at most max_per_pass expired entries (kMaxPurgePerPass,
// over both scopes, in scope and name order); the rest wait for the next
// pass, so a trash that grew huge costs a bounded amount of memory and time
// per pass.
//
// Configuration: SITE_TRASH_RETENTION_DAYS and SITE_TRASH_CLEANUP_INTERVAL,
// read by config/ into the daemon configuration.
//
// Thread safety: one worker runs its passes one after another on the task
// that calls Start; cleanup() must not run concurrently with itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "config/daemon_config.h"

namespace tarnhold::sites {

inline constexpr size_t kMaxPurgePerPass = 100000;

class TrashCleanupWorker {
 public:
  using Clock = std::chrono::system_clock;

  TrashCleanupWorker(
      std::string root, std::chrono::seconds retention, std::chrono::seconds interval,
      std::function<Clock::time_point()> now = [] { return Clock::now(); },
      size_t max_per_pass = kMaxPurgePerPass);

  // Logs the start line, runs a pass at once and then one per interval
  // until the context ends; returns the context's error.
  Status Start(const Context& ctx);
  // One pass over both scopes.
  void cleanup();

  std::chrono::seconds retention() const { return retention_; }
  std::chrono::seconds interval() const { return interval_; }

 private:
  // Purges up to `budget` expired entries of one scope; returns how many
  // it took from the budget.
  size_t cleanupScope(const std::string& dir, Clock::time_point cutoff, size_t budget);

  std::string root_;
  std::chrono::seconds retention_;
  std::chrono::seconds interval_;
  std::function<Clock::time_point()> now_;
  size_t maxPerPass_;
  std::vector<std::string> recursiveScopes_ = {paths::kTrashSitesScope, paths::kTrashVhostsScope};
};

// The worker over the trash root with the configured retention and interval.
TrashCleanupWorker NewTrashCleanupWorker(const config::DaemonConfig& cfg);

}  // namespace tarnhold::sites
