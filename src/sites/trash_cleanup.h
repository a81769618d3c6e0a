// Trash retention: a periodic worker that deletes for good the vhost files
// and site trees that site removal moved into the trash, once they are older
// than the retention. Only the direct entries of the "sites" and "vhosts"
// scope directories are looked at; an entry's age is its own modification
// time (a move into the trash stamps it). Removal works through directory
// descriptors and never follows a link: a link in the trash is removed as a
// link.
//
// Configuration, read once when the worker is built:
// SITE_TRASH_RETENTION_DAYS (30, at least 7) and SITE_TRASH_CLEANUP_INTERVAL
// seconds (86400, at least 60).
//
// Thread safety: one worker runs its passes one after another on the task
// that calls Start; cleanup() must not run concurrently with itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"

namespace tarnhold::sites {

// The integer value of an environment variable; unset or empty gives `def`,
// anything that is not a plain decimal integer logs
// "[TrashCleanup] invalid NAME="value", using def" and gives `def`.
int64_t envInt(const char* name, int64_t def);

class TrashCleanupWorker {
 public:
  using Clock = std::chrono::system_clock;

  TrashCleanupWorker(
      std::string root, std::chrono::seconds retention, std::chrono::seconds interval,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Logs the start line, runs a pass at once and then one per interval
  // until the context ends; returns the context's error.
  Status Start(const Context& ctx);
  // One pass over both scopes.
  void cleanup();

  std::chrono::seconds retention() const { return retention_; }
  std::chrono::seconds interval() const { return interval_; }

 private:
  void cleanupScope(const std::string& dir, Clock::time_point cutoff);

  std::string root_;
  std::chrono::seconds retention_;
  std::chrono::seconds interval_;
  std::function<Clock::time_point()> now_;
  std::vector<std::string> recursiveScopes_ = {paths::kTrashSitesScope, paths::kTrashVhostsScope};
};

TrashCleanupWorker NewTrashCleanupWorkerFromEnv();

}  // namespace tarnhold::sites
