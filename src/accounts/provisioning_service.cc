/*
 * Turns a status change into one SQL UPDATE, and reads steps and task status back as plain values.
 * TaskTables holds the statements that work on whichever table pair its owner named; the two
 * services call into it and add their own step updates through its querier and step table name. In
 * each status update the status picks a SET clause, and the parameter list is built alongside it
 * so that placeholders and bound values match. Table names are formatted into the SQL because they
 * cannot be bound, while values go in as parameters.
 */
#include "accounts/provisioning_service.h"

#include <fmt/format.h>

namespace tarnhold::accounts {
namespace {

db::Param ErrorParam(const std::optional<std::string>& error_text) {
  return error_text ? db::Text(*error_text) : db::Null();
}

// A payload column's text: a JSON object fills the payload; anything else
// (NULL, another JSON kind) leaves it empty.
nlohmann::json::object_t DecodePayload(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // gives the empty result below.
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  return parsed.get<nlohmann::json::object_t>();
}

}  // namespace

Result<std::vector<ProvisioningStep>> TaskTables::GetStepsByTaskID(const Context& ctx,
                                                                   std::string_view task_id) {
  const std::string sql = fmt::format(
      "SELECT id, task_id, step_key, step_order, status, payload FROM {} "
      "WHERE task_id = $1 ORDER BY step_order ASC",
      step_table_);
  // The pool reads the whole result before it returns, and an error the
  // server sends part-way through fails the query: a list is all or nothing.
  db::Rows rows = TRY(db_.Query(ctx, sql, {db::Text(task_id)}));
  std::vector<ProvisioningStep> steps;
  steps.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) {
    ProvisioningStep step;
    step.ID = rows.Get(i, 0);
    step.TaskID = rows.Get(i, 1);
    step.StepKey = rows.Get(i, 2);
    // A step_order that GetInt rejects ends the read with its error, whereas an unusable payload
    // only leaves that step's payload empty.
    step.StepOrder = static_cast<int>(TRY(rows.GetInt(i, 3)));
    step.Status = rows.Get(i, 4);
    step.Payload = DecodePayload(rows.GetOpt(i, 5));
    steps.push_back(std::move(step));
  }
  return steps;
}

Result<std::optional<std::string>> TaskTables::GetTaskStatus(const Context& ctx,
                                                             std::string_view task_id) {
  const std::string sql = fmt::format("SELECT status FROM {} WHERE id = $1", task_table_);
  db::Rows rows = TRY(db_.Query(ctx, sql, {db::Text(task_id)}));
  if (rows.size() == 0) return std::optional<std::string>();
  // A row whose status is NULL gives an empty string, so nullopt is left to mean that the task
  // does not exist.
  return rows.GetOpt(0, 0).value_or("");
}

Status TaskTables::UpdateTaskStatus(const Context& ctx, std::string_view task_id,
                                    std::string_view status, int progress,
                                    const std::optional<std::string>& error_text) {
  db::Params params = {db::Text(status), db::Int(progress), db::Text(task_id)};
  std::string_view set;
  if (status == "processing") {
    // COALESCE keeps the first start: a task set to processing at 10:00 and again at 10:05 still
    // has 10:00 in started_at, while its progress changes.
    set = "status = $1, progress = $2, started_at = COALESCE(started_at, NOW())";
  } else if (status == "completed") {
    set = "status = $1, progress = $2, completed_at = NOW()";
  } else if (status == "failed") {
    set = "status = $1, progress = $2, completed_at = NOW(), error_message = $4";
    // The fourth value is bound only here because PostgreSQL rejects a statement given more
    // parameters than its text refers to.
    params.push_back(ErrorParam(error_text));
  } else {
    set = "status = $1, progress = $2";
  }
  const std::string sql =
      fmt::format("UPDATE {} SET {}, updated_at = NOW() WHERE id = $3", task_table_, set);
  TRY(db_.Exec(ctx, sql, params));
  return Ok();
}

Status ProvisioningService::UpdateStepStatus(const Context& ctx, std::string_view step_id,
                                             std::string_view status,
                                             const std::optional<std::string>& error_text) {
  // The id is $2 here, not $3 as in the task update, since progress is a literal in the clause;
  // the error text follows as $3.
  db::Params params = {db::Text(status), db::Text(step_id)};
  std::string_view set;
  if (status == "processing") {
    set = "status = $1, started_at = NOW(), progress = 50";
  } else if (status == "completed") {
    set = "status = $1, completed_at = NOW(), progress = 100";
  } else if (status == "failed") {
    set = "status = $1, completed_at = NOW(), progress = 0, error_message = $3";
    params.push_back(ErrorParam(error_text));
  } else {
    set = "status = $1";
  }
  const std::string sql =
      fmt::format("UPDATE {} SET {}, updated_at = NOW() WHERE id = $2", db_.step_table(), set);
  TRY(db_.db().Exec(ctx, sql, params));
  return Ok();
}

Status ProvisioningService::RemovePayloadKey(const Context& ctx, std::string_view step_id,
                                             std::string_view key) {
  // The cast picks the jsonb operator that drops a key by name; minus also exists for an integer
  // index and for a text array. A key that is not there leaves the payload as it was.
  const std::string sql =
      fmt::format("UPDATE {} SET payload = payload - $2::text, updated_at = NOW() WHERE id = $1",
                  db_.step_table());
  TRY(db_.db().Exec(ctx, sql, {db::Text(step_id), db::Text(key)}));
  return Ok();
}

Status SslProvisioningService::UpdateStepStatus(const Context& ctx, std::string_view step_id,
                                                std::string_view status, int progress,
                                                std::string_view output,
                                                const std::optional<std::string>& error_text) {
  const std::string_view table = db_.step_table();
  // This form has its own statement since it binds the output as $3 and no progress, while the
  // shared UPDATE below expects the id in $3.
  if (status == "completed") {
    // The given progress is ignored: a completed step reads 100.
    const std::string sql = fmt::format(
        "UPDATE {} SET status = $1, progress = 100, output_log = NULLIF($3, ''), "
        "completed_at = NOW(), updated_at = NOW() WHERE id = $2",
        table);
    TRY(db_.db().Exec(ctx, sql, {db::Text(status), db::Text(step_id), db::Text(output)}));
    return Ok();
  }
  db::Params params = {db::Text(status), db::Int(progress), db::Text(step_id)};
  std::string_view set;
  if (status == "processing") {
    set = "status = $1, progress = $2, started_at = COALESCE(started_at, NOW())";
  } else if (status == "failed") {
    set = "status = $1, progress = $2, error_message = $4, completed_at = NOW()";
    params.push_back(ErrorParam(error_text));
  } else {
    set = "status = $1, progress = $2";
  }
  const std::string sql =
      fmt::format("UPDATE {} SET {}, updated_at = NOW() WHERE id = $3", table, set);
  TRY(db_.db().Exec(ctx, sql, params));
  return Ok();
}

}  // namespace tarnhold::accounts
