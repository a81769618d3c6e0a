// DatabaseActionsHandler: the MySQL databases, users and grants of sites.
// Each "database.action.requested" event names one action; the handler
// validates every name, host, password and privilege list (statements
// cannot take names as parameters), runs the statement over its own
// administrative connection, and writes the outcome into the action's row
// and one audit row.
//
// Beyond the panel's checks:
// - the server's own schemas and accounts (and the agent's admin and root
//   accounts) are refused, so a site cannot drop the grant tables or take
//   over an operator account;
// - an existing database or account is taken as done only when this
//   action's own row already records it as created; otherwise the action
//   fails and the object stays as it was;
// - grants name exactly one database ("_" and "%" escaped), and a dropped
//   database takes the grants on its name with it;
// - the outcome writes have a budget of their own, so a statement that ran
//   out the action's time is still recorded as failed.
//
// Thread safety: Handle runs concurrently for any number of events; the
// handler keeps no state between them and locks nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "daemon/handler.h"
#include "databases/mysql_admin.h"
#include "db/pool.h"

namespace tarnhold::databases {

// The plain text form of payload[key], trimmed: "" when absent or null,
// numbers in their shortest form ("1e+06"), true/false.
std::string dbStringValue(const nlohmann::json& payload, std::string_view key);
// The "privileges" value as one upper-case list; "ALL PRIVILEGES" unless a
// non-blank string or a non-empty list was sent.
std::string normalizePrivileges(const nlohmann::json& value);

Status validateIdentifier(std::string_view value);
Status validateUser(std::string_view username, std::string_view host, std::string_view password);
Status validatePrivileges(std::string_view list);

// Accounts no action may touch beyond the server's own: the agent's
// administrative and root accounts.
struct ReservedAccounts {
  std::string admin_user;
  std::string root_user;
};
// "reserved MySQL name: %s" for the server's schemas (any letter case).
Status checkDatabaseName(std::string_view name);
// "reserved MySQL name: %s" for the server's accounts and the given ones.
Status checkAccountName(std::string_view name, const ReservedAccounts& reserved);

// The statement an action runs, after validation; the error of the first
// check that fails. `adopt` asks for the IF NOT EXISTS form of the create
// actions (the row already records the object as created). Pure: the fuzz
// target and the handler share it.
struct PlannedStatement {
  std::string action;
  std::string sql;
  // Secrets the statement carries (scrubbed from its error texts).
  std::vector<std::string> secrets;
};
Result<PlannedStatement> planStatement(const nlohmann::json& payload,
                                       const ReservedAccounts& reserved, bool adopt);

class DatabaseActionsHandler : public daemon::Handler {
 public:
  explicit DatabaseActionsHandler(db::Pool& pool) : db_(pool) {}
  // For tests: the handler runs on this pool but keeps the given time
  // limits (the action's and the outcome writes').
  DatabaseActionsHandler(db::Pool& pool, std::chrono::nanoseconds action_timeout,
                         std::chrono::nanoseconds outcome_timeout)
      : db_(pool), actionTimeout_(action_timeout), outcomeTimeout_(outcome_timeout) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "database-actions-handler"; }

 private:
  Status run(const Context& ctx, const nlohmann::json& payload, const std::string& action);
  Status createDatabase(const Context& ctx, const nlohmann::json& payload);
  Status deleteDatabase(const Context& ctx, const nlohmann::json& payload);
  Status createUser(const Context& ctx, const nlohmann::json& payload);
  Status setPassword(const Context& ctx, const nlohmann::json& payload);
  Status deleteUser(const Context& ctx, const nlohmann::json& payload);
  Status assignUser(const Context& ctx, const nlohmann::json& payload);

  // Runs the planned statement of the action over a fresh admin connection.
  Status execute(const Context& ctx, const nlohmann::json& payload, const std::string& action);
  Status revokeStaleGrants(const Context& ctx, MySQLConn& conn, const std::string& name);
  bool rowRecordsCreated(const Context& ctx, std::string_view table, const std::string& id);

  // Failure path: row status, audit "failed", the error.
  Status fail(const nlohmann::json& payload, std::string_view action, Error err);
  Status recordSuccess(const nlohmann::json& payload, std::string_view action);
  Context outcomeContext() const;

  Status updateDatabaseStatus(const Context& ctx, const std::string& id, std::string_view status,
                              const std::optional<std::string>& error);
  Status updateUserStatus(const Context& ctx, const std::string& id, std::string_view status,
                          const std::optional<std::string>& error, bool password_changed);
  Status updateGrantStatus(const Context& ctx, const std::string& id, std::string_view status,
                           const std::optional<std::string>& error);
  Status audit(const Context& ctx, const nlohmann::json& payload, std::string_view status,
               const std::optional<std::string>& error);

  db::Pool& db_;
  std::chrono::nanoseconds actionTimeout_ = std::chrono::seconds(45);
  std::chrono::nanoseconds outcomeTimeout_ = std::chrono::seconds(10);
};

}  // namespace tarnhold::databases
