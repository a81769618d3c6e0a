#include "agent/agent.h"

#include "agent/build.h"
#include "base/log.h"
#include "base/paths.h"
#include "daemon/run.h"
#include "daemon/runner.h"
#include "files/site_backup.h"
#include "files/upload_handler.h"
#include "nginx/initializer.h"
#include "sites/templates.h"

namespace tarnhold::agent {

namespace {

// Never destroyed: handler tasks left running at shutdown may still use it
// while the process exits.
Executor& ProcessExecutor() {
  static auto* runner = new ProcessRunner;
  return *runner;
}

}  // namespace

Status Start(const Context& ctx, const config::DaemonConfig& cfg, db::Pool& pool) {
  out::Printf("tarnhold Agent daemon started...\n");
  // No connection is made here; the first pop dials.
  Shared shared{
      .cfg = cfg,
      .pool = pool,
      .redis = redis::NewRedisClient(RedisOptionsFrom(cfg)),
      .executor = ProcessExecutor(),
  };

  // Bound first, so a taken port is reported before the long start-up work,
  // and turned on before it, so start-up's nginx tests count too.
  auto metrics_endpoint = TRY(BuildMetricsEndpoint(shared));

  // The nginx runtime is prepared here, before any handler exists (at most
  // 120 s; a failure is logged and start-up goes on).
  {
    nginx::NginxInitializer initializer(pool, cfg.NodeID, shared.executor);
    if (auto rt = initializer.Initialize(ctx.WithTimeout(std::chrono::seconds(120))); !rt) {
      log::Logf("[Nginx] runtime initialization failed: {}", rt.error().Message());
    }
  }

  // Backups killed with an earlier daemon left their working directories
  // behind; no backup runs yet, so whatever is there is stale.
  if (auto st = files::ClearBackupTempDir(); !st)
    log::Logf("[SiteBackup] temp cleanup warning | error={}", st.error().Message());
  // Uploads and archives killed with an earlier daemon left temporaries in
  // sites' directories; the agent's records name them.
  files::RecoverFileTasks(shared.redis);

  daemon::Handlers handlers = BuildHandlers(shared);

  // The vhost templates are initialised and then verified here, after the
  // handlers and before the subscriber (at most 60 s each; failures are
  // logged and start-up goes on).
  {
    sites::Initializer templates(pool, std::string(paths::kTemplateDir));
    if (auto st = templates.Initialize(ctx.WithTimeout(std::chrono::seconds(60))); !st)
      log::Logf("[Template] initialization failed: {}", st.error().Message());
    if (auto st = templates.VerifyAndRestore(ctx.WithTimeout(std::chrono::seconds(60))); !st)
      log::Logf("[Template] verification failed: {}", st.error().Message());
  }

  daemon::Runner runner(daemon::RunnerOptions{
      .drain_timeout = std::chrono::seconds(cfg.ShutdownDrainTimeout),
      .max_message_size = static_cast<size_t>(cfg.MaxEventSize),
      .node_id = cfg.NodeID,
  });
  daemon::DaemonTasks tasks = BuildTasks(shared);
  if (metrics_endpoint) tasks.push_back(std::move(*metrics_endpoint));
  return runner.Start(ctx, shared.redis, std::move(handlers), std::move(tasks));
}

Status Run(const config::DaemonConfig& cfg, db::Pool& pool) {
  return daemon::Run([&](const Context& ctx) { return Start(ctx, cfg, pool); });
}

}  // namespace tarnhold::agent
