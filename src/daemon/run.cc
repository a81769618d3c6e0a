/*
 * Runs the daemon's main function under a context whose cancel function doubles as the callback of
 * the signal watcher. The watcher is set up before daemon_main, so threads started in there
 * inherit the blocked signals.
 */
#include "daemon/run.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/log.h"

namespace tarnhold::daemon {

Status WatchStopSignals(std::function<void()> on_first_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Operators send SIGHUP expecting a reload, and SIGUSR1 by habit; with
  // nothing to reload, both are taken here so neither ends the daemon.
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  // Blocked before the watcher starts, so that it inherits the mask: sigwait requires its signals
  // to be blocked. The call returns the error number instead of setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(Error::FromErrno("block stop signals", err));
  }
  try {
    std::thread([set, notify = std::move(on_first_signal)] {
      bool notified = false;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP || sig == SIGUSR1) {
          log::Logf("[SIGNAL] received {}; ignored (nothing to reload)",
                    sig == SIGHUP ? "SIGHUP" : "SIGUSR1");
          continue;
        }
        if (notified) continue;
        notified = true;
        notify();
      }
    }).detach();
  } catch (const std::exception& ex) {
    return Fail(Errorf(Code::kInternal, "start signal watcher: {}", ex.what()));
  }
  return Ok();
}

Status Run(const std::function<Status(const Context&)>& daemon_main) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  TRY(WatchStopSignals(cancel));
  Status result = daemon_main(ctx);
  // Covers a daemon_main that returned without any signal, so that work still holding ctx sees it
  // end.
  cancel();
  return result;
}

}  // namespace tarnhold::daemon
