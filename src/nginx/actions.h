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
// Outcomes (the runtime row's columns, then the history row) are written
// under a fresh budget of their own (OutcomeContext), so an action whose
// time went to the wait for the lock still records how it ended; a failed
// write is logged naming the row. PostgreSQL out of reach is no outcome:
// the handler returns RetryLater. The history rows carry the event's id in
// their metadata, and a redelivered event whose row exists logs "already
// done" and does nothing.
//
// Every action holds the nginx change lock (nginx/change_lock.h) from its
// test (or copy) until its outcome is recorded, so actions run one at a time
// in arrival order, also against site and certificate changes.
//
// Thread safety: Handle may run concurrently for several events; the change
// lock serialises the work.
#pragma once

#include <chrono>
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

  // event_id (may be empty): the event asking for the action; its rows
  // carry it, and an action already recorded under it is not run again.
  Status HandleAction(const Context& ctx, std::string_view action, std::string_view triggered_by,
                      std::string_view event_id = {});

 private:
  // Whether a history row of this runtime already carries event_id.
  Result<bool> alreadyDone(const Context& ctx, std::string_view runtime_id,
                           std::string_view event_id);
  Status runTestAndAction(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                          std::string_view action, std::string_view triggered_by,
                          std::string_view event_id);
  Status runBackup(const NginxRuntime& runtime, Manager& manager, std::string_view triggered_by,
                   std::string_view event_id);
  // Samples nginx under ctx and writes the process fields under out.
  Status syncProcessState(const Context& ctx, const Context& out, const NginxRuntime& runtime,
                          Manager& manager);

  db::Querier& pool_;
  NginxRuntimeRepository repository_;
  tarnhold::Executor& runner_;
};

class NginxOperationsHandler : public daemon::Handler {
 public:
  // timeout: the action's own time, the wait for the nginx lock included.
  static constexpr std::chrono::milliseconds kActionTimeout{std::chrono::seconds(180)};
  NginxOperationsHandler(db::Querier& pool, std::string node_id, tarnhold::Executor& runner,
                         std::chrono::milliseconds timeout = kActionTimeout)
      : executor_(pool, std::move(node_id), runner), timeout_(timeout) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "NginxOperationsHandler"; }

 private:
  Executor executor_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarnhold::nginx
