// Task and step progress of provisioning work. The panel plans a task as a
// task row with ordered step rows; the handlers write status, progress,
// timestamps, output and error text back through these two services:
// ProvisioningService over user_provisioning_task/_step (hosting accounts)
// and SslProvisioningService over ssl_provisioning_task/_step
// (certificates). They never create or delete rows.
//
// Every call runs exactly one statement with the ids bound as text (the
// server converts them to UUID, so a malformed id is the server's error).
// Database errors come back unchanged, without added context. An update
// whose id matches no row succeeds and changes nothing. "processing",
// "completed" and "failed" get their own column sets; any other status is
// written as it is. No form clears an error_message written earlier.
//
// Thread safety: the services hold only a reference to the pool, so one
// instance may serve any number of concurrent callers. Nothing is locked:
// concurrent updates of one row race and the last statement wins. The pool
// must outlive the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/provisioning_step.h"
#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::accounts {

// The statements both services share, over one pair of task and step tables.
class TaskTables {
 public:
  TaskTables(db::Querier& db, std::string_view task_table, std::string_view step_table)
      : db_(db), task_table_(task_table), step_table_(step_table) {}

  // The task's steps by ascending step_order. A row that cannot be read, or
  // an error the server reports at any point of the result, fails the whole
  // read: a cut-off list is never returned.
  Result<std::vector<ProvisioningStep>> GetStepsByTaskID(const Context& ctx,
                                                         std::string_view task_id);
  // "processing" stamps started_at once, "completed" stamps completed_at,
  // "failed" stamps completed_at and stores the error text (NULL without
  // one). The progress is written as given in every form.
  Status UpdateTaskStatus(const Context& ctx, std::string_view task_id, std::string_view status,
                          int progress, const std::optional<std::string>& error_text);

  // The task's status; nullopt when there is no such task.
  Result<std::optional<std::string>> GetTaskStatus(const Context& ctx, std::string_view task_id);

  db::Querier& db() { return db_; }
  std::string_view step_table() const { return step_table_; }

 private:
  db::Querier& db_;
  std::string_view task_table_;
  std::string_view step_table_;
};

class ProvisioningService {
 public:
  explicit ProvisioningService(db::Querier& db)
      : db_(db, "user_provisioning_task", "user_provisioning_step") {}

  Result<std::vector<ProvisioningStep>> GetStepsByTaskID(const Context& ctx,
                                                         std::string_view task_id) {
    return db_.GetStepsByTaskID(ctx, task_id);
  }

  // "processing": progress 50 and started_at re-stamped on every call;
  // "completed": progress 100 and completed_at; "failed": progress 0,
  // completed_at and the error text (NULL without one). The error text is
  // used only with "failed".
  Status UpdateStepStatus(const Context& ctx, std::string_view step_id, std::string_view status,
                          const std::optional<std::string>& error_text);

  Status UpdateTaskStatus(const Context& ctx, std::string_view task_id, std::string_view status,
                          int progress, const std::optional<std::string>& error_text) {
    return db_.UpdateTaskStatus(ctx, task_id, status, progress, error_text);
  }

  Result<std::optional<std::string>> GetTaskStatus(const Context& ctx, std::string_view task_id) {
    return db_.GetTaskStatus(ctx, task_id);
  }

  // Drops one key from the step's payload (a password once it has been
  // applied, so that it does not stay at rest). A NULL payload stays NULL.
  Status RemovePayloadKey(const Context& ctx, std::string_view step_id, std::string_view key);

 private:
  TaskTables db_;
};

class SslProvisioningService {
 public:
  explicit SslProvisioningService(db::Querier& db)
      : db_(db, "ssl_provisioning_task", "ssl_provisioning_step") {}

  Result<std::vector<ProvisioningStep>> GetStepsByTaskID(const Context& ctx,
                                                         std::string_view task_id) {
    return db_.GetStepsByTaskID(ctx, task_id);
  }

  // "processing": the given progress, started_at stamped once;
  // "completed": progress 100 whatever is given, output_log = the output
  // (NULL when empty), completed_at; "failed": the given progress, the
  // error text (NULL without one), completed_at; any other status: the
  // given progress. The output is used only with "completed", the error
  // text only with "failed".
  Status UpdateStepStatus(const Context& ctx, std::string_view step_id, std::string_view status,
                          int progress, std::string_view output,
                          const std::optional<std::string>& error_text);

  Status UpdateTaskStatus(const Context& ctx, std::string_view task_id, std::string_view status,
                          int progress, const std::optional<std::string>& error_text) {
    return db_.UpdateTaskStatus(ctx, task_id, status, progress, error_text);
  }

 private:
  TaskTables db_;
};

}  // namespace tarnhold::accounts
