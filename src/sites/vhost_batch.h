// Applies prepared vhost files to nginx in batches. A configuration run
// prepares everything it can outside any lock (directories, the rendered
// text), then hands its vhost to Apply. Runs that wait meanwhile form one
// batch: the run that gets the nginx change lock takes every waiting run,
// writes all their vhosts, makes the main file include the managed
// directories, runs one `nginx -t` and one reload.
//
// A failed test is pinned on its culprits: the vhost named by nginx's
// "in FILE:LINE", else the one vhost holding a path the error quotes (a
// missing certificate), else found by bisection. Each culprit gets its
// previous file back (a first-time vhost is removed) and fails with its own
// first error line; the rest are tested again and reloaded once. The main
// file is put back when no run of the batch survives. Every run records its
// own outcome, and the lock is held until all of them have.
//
// Paths: nginx's root master opens what a vhost names (logs, certificates)
// at every test and reload. A vhost reaches the batch only after its text
// was checked to name nothing in an account's tree (CheckRootOpens in
// sites/nginx_files.h); its logs are root-owned files under the site logs
// directory, so no account can swap them between that check and a reload.
//
// Thread safety: Apply is called concurrently by any number of runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "nginx/runtime.h"

namespace tarnhold::sites {

struct VhostJob {
  // What the run prepared.
  std::string vhost_path;
  std::string content;
  // Called on the run's own thread once the outcome is known; it writes the
  // outcome where the panel reads it. The nginx lock is held meanwhile.
  std::function<void(const VhostJob&)> record;

  // The outcome: ok, or the text stored as config_error and the error the
  // run returns.
  bool ok = false;
  std::string config_error;
  std::optional<Error> error;

  // Batch bookkeeping.
  std::optional<std::string> previous;  // the vhost's bytes before this run
  bool written = false;
  bool taken = false;
  bool done = false;
  size_t* unrecorded = nullptr;  // the batch's count of runs still recording
};

// Applies `job` with the runtime `rt` and runs its record callback. The
// run that leads a batch tests and reloads nginx through its `runner` for
// every run of the batch.
void ApplyVhost(const nginx::NginxRuntime& rt, Executor& runner, VhostJob& job);

}  // namespace tarnhold::sites
