// Start-up detection of the host's nginx into the runtime record, and the
// periodic refresh of its process facts.
//
// `Initialize` runs once before the queue subscriber starts: it finds the
// executable, reads its build report, samples its processes, fingerprints
// the executable, tests the configuration and stores the local runtime row
// (or an "uninstalled" row when there is no nginx). It writes only the
// columns detection owns; the panel's columns and the last action's outcome
// survive a restart of the agent. `UpdateMetrics` appends one process sample
// and rewrites the row's process columns.
//
// Neither takes the nginx change lock: testing at start-up happens before
// any handler runs, and sampling never takes it.
//
// Thread safety: the initializer holds only the repository; calls may run
// concurrently with handlers that write other columns of the same row.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "db/pool.h"
#include "nginx/detector.h"
#include "nginx/runtime.h"

namespace tarnhold::nginx {

class NginxInitializer {
 public:
  NginxInitializer(db::Querier& pool, std::string node_id, tarnhold::Executor& runner)
      : repository_(pool, std::move(node_id)), runner_(runner) {}

  Result<NginxRuntime> Initialize(const Context& ctx);
  Status UpdateMetrics(const Context& ctx, const std::string& runtime_id);

 private:
  Result<NginxRuntime> createUninstalledRecord(const Context& ctx);

  NginxRuntimeRepository repository_;
  tarnhold::Executor& runner_;
};

// The eight build feature flags of a module list and configure flags.
struct FeatureFlags {
  bool http2 = false, http3 = false, stream = false, mail = false;
  bool brotli = false, geoip2 = false, modsecurity = false, lua = false;
};
FeatureFlags DeriveFeatureFlags(const std::vector<std::string>& modules,
                                const std::vector<std::string>& flags);

// The pid file the master writes: the top-level `pid` of the main
// configuration file (relative to --prefix), else --pid-path, else the
// agent's default under the runtime directory.
std::string GetPidPath(const std::string& config_path, const std::vector<std::string>& flags,
                       const std::string& runtime_path);

// MD5 of a file as 32 lower-case hexadecimal characters; empty (with a
// warning logged) when it cannot be read.
std::string GetBinaryHash(const std::string& path);

}  // namespace tarnhold::nginx
