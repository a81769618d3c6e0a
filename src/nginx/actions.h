// The panel's nginx actions: "validate", "reload", "restart" and "backup",
// queued as "nginx.runtime.action" events. `NginxOperationsHandler` reads the
// payload; the `Executor` drives nginx through a Manager built from the
// local runtime record and leaves the trace the panel reads: a
// `nginx_reload_events` row and the runtime row's validation and last-action
// columns for a test, reload or restart, a `nginx_config_backups` row for a
// copy.
//
// A reload or restart never runs over a configuration that fails its test:
// the action is then recorded as failed and systemctl is not called.
//
// Every action holds the nginx change lock (nginx/change_lock.h) from its
// test (or copy) until its outcome is recorded, so actions run one at a time
// in arrival order, also against site and certificate changes.
//
// Thread safety: Handle may run concurrently for several events; the change
// lock serialises the work.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "daemon/handler.h"
#include "db/pool.h"
#include "nginx/runtime.h"

namespace tarnhold::nginx {

class Manager;

class Executor {
 public:
  // node_id: the agent's NODE_ID, naming the local runtime row. runner:
  // the process runner (tests force failures through it).
  Executor(db::Querier& pool, std::string node_id, tarnhold::Executor& runner)
      : pool_(pool), repository_(pool, std::move(node_id)), runner_(runner) {}

  Status HandleAction(const Context& ctx, std::string_view action, std::string_view triggered_by);

 private:
  Status runTestAndAction(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                          std::string_view action, std::string_view triggered_by);
  Status runBackup(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                   std::string_view triggered_by);
  Status syncProcessState(const Context& ctx, const NginxRuntime& runtime, Manager& manager);

  db::Querier& pool_;
  NginxRuntimeRepository repository_;
  tarnhold::Executor& runner_;
};

class NginxOperationsHandler : public daemon::Handler {
 public:
  NginxOperationsHandler(db::Querier& pool, std::string node_id, tarnhold::Executor& runner)
      : executor_(pool, std::move(node_id), runner) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "NginxOperationsHandler"; }

 private:
  Executor executor_;
};

}  // namespace tarnhold::nginx
