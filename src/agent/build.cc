#include "agent/build.h"

#include <atomic>

#include "accounts/account_handlers.h"
#include "base/format.h"
#include "base/log.h"
#include "certs/expiry_metrics.h"
#include "certs/ssl_issue_handler.h"
#include "certs/ssl_renewal_worker.h"
#include "daemon/heartbeat.h"
#include "daemon/subscriber.h"
#include "databases/database_actions.h"
#include "files/site_backup.h"
#include "files/upload_handler.h"
#include "metrics/metrics.h"
#include "metrics/server.h"
#include "monitoring/nginx_runtime_worker.h"
#include "monitoring/system_monitor.h"
#include "monitoring/traffic.h"
#include "nginx/actions.h"
#include "sites/site_config_handler.h"
#include "sites/site_delete_handler.h"
#include "sites/site_delete_reconciler.h"
#include "sites/trash_cleanup.h"

namespace tarnhold::agent {

redis::RedisOptions RedisOptionsFrom(const config::DaemonConfig& cfg) {
  return redis::RedisOptions{
      .address = cfg.RedisHost + ":" + cfg.RedisPort,
      .password = cfg.RedisPassword,
      .db = cfg.RedisDB,
  };
}

// Every accepting handler runs, in this order, each with objects of its own
// (repositories are stateless wrappers over the pool).
daemon::Handlers BuildHandlers(const Shared& shared) {
  daemon::Handlers handlers;
  // 1 user provisioning: a provisioning task service, an account executor
  //   with its own lock.
  handlers.push_back(std::make_shared<accounts::UserProvisioningHandler>(
      shared.pool, std::make_unique<accounts::exec::ShellExecutor>(shared.executor)));
  // 2 user deprovisioning: another task service and account executor (a
  //   second lock, so the two can run side by side), the pool.
  handlers.push_back(std::make_shared<accounts::UserDeprovisioningHandler>(
      shared.pool, std::make_unique<accounts::exec::ShellExecutor>(shared.executor)));
  // 3 nginx operations: a runtime action executor over the pool.
  handlers.push_back(std::make_shared<nginx::NginxOperationsHandler>(shared.pool, shared.cfg.NodeID,
                                                                     shared.executor));
  // 4 site configuration: the pool, site and runtime repositories, the site
  //   roots, the executor.
  handlers.push_back(std::make_shared<sites::SiteConfigHandler>(
      shared.pool, shared.cfg.NodeID, shared.cfg.SiteRoots, shared.executor));
  // 5 site deletion: the pool, site and runtime repositories, the site roots,
  //   the executor.
  handlers.push_back(std::make_shared<sites::SiteDeleteHandler>(
      shared.pool, shared.cfg.NodeID, shared.cfg.SiteRoots, shared.executor));
  // 6 file upload and archive: the pool, the shared Redis client, a site
  //   repository, the site roots a docroot may lie below.
  handlers.push_back(
      std::make_shared<files::FileUploadHandler>(shared.pool, shared.redis, shared.cfg.SiteRoots));
  // 7 site backup: the pool, a site repository, the site roots.
  handlers.push_back(std::make_shared<files::SiteBackupHandler>(shared.pool, shared.cfg.SiteRoots));
  // 8 database actions: the pool, the MySQL credentials file's path.
  handlers.push_back(
      std::make_shared<databases::DatabaseActionsHandler>(shared.pool, shared.cfg.MySQLConfigPath));
  // 9 certificate issue and install: the pool, site, certificate and runtime
  //   repositories, a certificate task service.
  handlers.push_back(std::make_shared<certs::SslIssueHandler>(
      shared.pool, shared.cfg.NodeID, shared.cfg.AcmeEmail, shared.cfg.SiteRoots, shared.executor));
  return handlers;
}

// Each task runs under the daemon context until it is cancelled.
daemon::DaemonTasks BuildTasks(const Shared& shared) {
  daemon::DaemonTasks tasks;
  // 1 queue subscriber: started by the runner itself, ahead of these.
  // 2 traffic worker (TrafficInterval).
  auto traffic = monitoring::NewNginxTraffic(shared.cfg.NodeID, shared.cfg.TrafficAPIURL,
                                             shared.cfg.AgentToken, shared.cfg.TrafficInterval,
                                             shared.cfg.NginxLogPath, shared.cfg.NginxStatePath);
  tasks.push_back(
      {"traffic worker", [traffic](const Context& ctx) { return traffic->Start(ctx); }});
  // 3 nginx runtime metrics worker (NginxRuntimeInterval).
  auto runtime = monitoring::NewNginxRuntimeWorker(shared.pool, shared.cfg, shared.executor);
  tasks.push_back({"nginx runtime metrics worker",
                   [runtime](const Context& ctx) { return runtime->Start(ctx); }});
  // 4 system monitor (SystemInterval).
  auto system = monitoring::NewSystemMonitor(shared.cfg);
  tasks.push_back({"system monitor", [system](const Context& ctx) { return system->Start(ctx); }});
  // 5 certificate renewal worker (SslRenewalInterval).
  auto renewal = std::make_shared<certs::SslRenewalWorker>(
      shared.pool, shared.cfg.SslRenewalInterval, shared.cfg.NodeID, shared.cfg.SiteRoots,
      shared.executor);
  tasks.push_back({"certificate renewal worker",
                   [renewal](const Context& ctx) { return renewal->Start(ctx); }});
  // 6 trash purge worker (retention and interval from the configuration).
  auto trash =
      std::make_shared<sites::TrashCleanupWorker>(sites::NewTrashCleanupWorker(shared.cfg));
  tasks.push_back(
      {"trash purge worker", [trash](const Context& ctx) { return trash->Start(ctx); }});
  // 7 deletion reconciler (every 300 s).
  auto reconciler = std::make_shared<sites::SiteDeleteReconciler>(
      shared.pool, shared.cfg.NodeID, shared.cfg.SiteRoots, shared.executor);
  tasks.push_back(
      {"deletion reconciler", [reconciler](const Context& ctx) { return reconciler->Start(ctx); }});
  // 8 node heartbeat (every 30 s, from the start).
  auto heartbeat = std::make_shared<daemon::Heartbeat>(shared.pool, shared.cfg.NodeID);
  tasks.push_back(
      {"node heartbeat", [heartbeat](const Context& ctx) { return heartbeat->Start(ctx); }});
  return tasks;
}

namespace {

// Each list's length at scrape time: one LLEN per list, all under one 2 s
// limit, on a Redis client of its own so a scrape never waits behind the
// subscriber's pop. A list that cannot be read is left out of the page; a
// failure is logged when failures start, not at every scrape.
void AddQueueDepth(metrics::Registry& registry, const config::DaemonConfig& cfg,
                   std::vector<std::string> lists) {
  std::shared_ptr<redis::RedisClient> redis = redis::NewRedisClient(RedisOptionsFrom(cfg));
  auto failing = std::make_shared<std::atomic<bool>>(false);
  registry.AddCollector([redis, failing, lists = std::move(lists)](metrics::TextWriter& out) {
    constexpr std::string_view kName = "tarnhold_agent_queue_depth";
    out.Header(kName, "Messages waiting in each Redis list, read at scrape time.", "gauge");
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(2));
    bool failed = false;
    for (const auto& list : lists) {
      if (ctx.Done()) break;
      auto len = redis->Command(ctx, {"LLEN", list});
      if (!len) {
        // A key of another type fails alone; the others are still read.
        if (!failed && !failing->load()) {
          log::Logf("[Metrics] queue depth of {} not read: {}", list,
                    EscapeField(len.error().Message()));
        }
        failed = true;
        continue;
      }
      out.Sample(kName, {"list"}, {list}, static_cast<double>(len->integer));
    }
    failing->store(failed);
  });
}

}  // namespace

Result<std::optional<daemon::DaemonTask>> BuildMetricsEndpoint(const Shared& shared) {
  if (shared.cfg.MetricsListen.empty()) return std::nullopt;
  metrics::Registry& registry = metrics::Enable();
  // The queues this agent takes from, its processing list and the dead letters.
  std::vector<std::string> lists = daemon::ListenKeys(shared.cfg.NodeID);
  lists.push_back(daemon::ProcessingKey(shared.cfg.NodeID));
  lists.emplace_back(daemon::kDeadLetterKey);
  AddQueueDepth(registry, shared.cfg, std::move(lists));
  certs::AddCertificateExpiryMetrics(registry, shared.pool);
  std::shared_ptr<metrics::Server> server =
      TRY(metrics::Server::Listen(shared.cfg.MetricsHost, shared.cfg.MetricsPort, registry));
  log::Logf("[Metrics] serving on http://{}/metrics", shared.cfg.MetricsListen);
  return daemon::DaemonTask{"metrics endpoint",
                            [server](const Context& ctx) { return server->Serve(ctx); }};
}

}  // namespace tarnhold::agent
