// The nginx change lock: one process-wide lock that serialises every change
// to the host's nginx, so that one run's broken file can never fail, or be
// rolled back by, another run's test and reload.
//
// Who holds it: every path that writes nginx configuration (vhosts, managed
// includes, certificates referenced by a vhost) or tests, reloads, restarts
// or copies it. It is taken before the first change or test and released
// only after the outcome is recorded (status columns, history rows), so the
// next holder starts from a configuration whose state is known. Today the
// runtime actions (validate, reload, restart, backup) hold it; the site
// configuration, site deletion and certificate handlers hold it around their
// write + test + reload.
//
// Who does not: sampling (process metrics, reading pid files or /proc, the
// build report at start-up) never takes it, so the metrics worker is never
// held up by a long reload.
//
// Order: waiters are served in arrival order (a ticket lock), so a burst of
// actions runs first come, first served and none is starved.
//
// Thread safety: the guard may be constructed from any thread. The lock is
// not re-entrant: a thread that already holds a guard must not make another.
#pragma once

namespace tarnhold::nginx {

class [[nodiscard]] ChangeGuard {
 public:
  // Blocks until every earlier arrival has released the lock.
  ChangeGuard();
  ~ChangeGuard();
  ChangeGuard(const ChangeGuard&) = delete;
  ChangeGuard& operator=(const ChangeGuard&) = delete;
};

}  // namespace tarnhold::nginx
