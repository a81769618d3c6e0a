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
// - the row decides what the agent may touch. A create runs only for its
//   own row, under the name the row records, and takes an existing object
//   as done only when the row already records it as created; otherwise an
//   existing object is someone else's and fails the create. DROP, ALTER and
//   GRANT run only on objects whose row records that the agent created
//   them, under that name: "active", or "delete_failed" for another try at
//   a delete; a grant also needs its database, its user and itself to
//   belong to one site;
// - a delete of a row whose create never succeeded marks it deleted and
//   leaves the server alone (it needs no connection); a delete of a row
//   already deleted is a replay and changes nothing;
// - a failure never makes a row record an object the agent did not create
//   ("delete_failed" only where the row recorded it already), never takes
//   that record from a row that has it, and never brings a deleted row back;
// - the actions on one row (on both rows, for a grant) run one at a time:
//   a named lock on the server, taken in database-then-user order, is held
//   from the row check to the outcome write, so a replayed or concurrent
//   event sees the outcome of the one before it. A create whose row was
//   deleted meanwhile by a delete that found nothing to drop yet drops
//   what it created again;
// - grants name exactly one database ("_" and "%" escaped), and a dropped
//   database takes the grants on its name with it;
// - the outcome writes (row status, audit) run under OutcomeContext(), so a
//   statement that ran out the action's time is still recorded as failed;
//   a failed outcome write is logged naming its table and row;
// - PostgreSQL or MariaDB out of reach (refused, reset, gone, too many
//   connections) returns RetryLater and records nothing final; so does a
//   failure that could not be recorded because PostgreSQL was out of reach;
// - every action is safe to deliver again: a create whose earlier delivery
//   died after the statement finds its object by the mark only that create
//   leaves (the database's comment "tarnhold:<database_id>", the account's
//   password) and takes it as its own; deletes, password changes and
//   grants repeat without harm.
//
// Thread safety: Handle runs concurrently for any number of events; the
// handler keeps no state between them. Actions on the same rows wait for
// each other on the server's named locks; nothing is locked in-process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  // config_path: the administrative credentials file, read again by every
  // action.
  DatabaseActionsHandler(db::Pool& pool, std::string config_path)
      : db_(pool), configPath_(std::move(config_path)) {}
  // For tests: the handler runs on this pool but keeps the given time
  // limits (the action's and the outcome writes', in place of
  // OutcomeContext()'s).
  DatabaseActionsHandler(db::Pool& pool, std::string config_path,
                         std::chrono::nanoseconds action_timeout,
                         std::chrono::nanoseconds outcome_timeout)
      : db_(pool),
        configPath_(std::move(config_path)),
        actionTimeout_(action_timeout),
        outcomeTimeout_(outcome_timeout) {}

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return "database-actions-handler"; }

  // The handler's own record types, named here for the helpers beside it.
  // One table of MySQL objects: databases or users.
  struct Table;
  // A MySQL object as its panel row records it.
  struct ObjectRow {
    std::string site_id;
    std::string name;  // database name, or user name
    std::string host;  // users only
    std::string status;
    bool deleted = false;
    // The row records that the agent created the object and has not
    // dropped it yet.
    bool Created() const { return !deleted && (status == "active" || status == "delete_failed"); }
  };
  struct GrantRow {
    std::string site_id;
    std::string database_id;
    std::string user_id;
    bool deleted = false;
  };

 private:
  // What one action holds until its outcome is written: the admin
  // connection and, with it, the named locks of the rows it works on.
  struct Session {
    std::unique_ptr<MySQLConn> conn;
    ReservedAccounts reserved;
    // The outcome is in the row already (a delete that had nothing to drop).
    bool row_written = false;
    // A create ran without IF NOT EXISTS: the object is new.
    bool created = false;
  };
  using AdminConfig = Result<mysqlAdminConfig>;

  Status run(const Context& ctx, const nlohmann::json& payload, const std::string& action);
  Status createDatabase(const Context& ctx, const nlohmann::json& payload);
  Status deleteDatabase(const Context& ctx, const nlohmann::json& payload);
  Status createUser(const Context& ctx, const nlohmann::json& payload);
  Status setPassword(const Context& ctx, const nlohmann::json& payload);
  Status deleteUser(const Context& ctx, const nlohmann::json& payload);
  Status assignUser(const Context& ctx, const nlohmann::json& payload);

  // Validates the payload, then runs the action's steps on the server.
  Status execute(const Context& ctx, const nlohmann::json& payload, const std::string& action,
                 Session& s);
  Status createObject(const Context& ctx, const nlohmann::json& payload, const Table& t,
                      const AdminConfig& cfg, Session& s);
  Status deleteObject(const Context& ctx, const nlohmann::json& payload, const Table& t,
                      const AdminConfig& cfg, Session& s);
  Status alterUser(const Context& ctx, const nlohmann::json& payload, const AdminConfig& cfg,
                   Session& s);
  Status grantUser(const Context& ctx, const nlohmann::json& payload, const AdminConfig& cfg,
                   Session& s);
  Status runPlanned(const Context& ctx, const nlohmann::json& payload, bool adopt, Session& s);
  Status revokeStaleGrants(const Context& ctx, MySQLConn& conn, const std::string& name);
  Result<bool> createdEarlier(const Context& ctx, const nlohmann::json& payload, const Table& t,
                              MySQLConn& conn);

  Status connect(const Context& ctx, const AdminConfig& cfg, Session& s);
  Status lockRow(const Context& ctx, MySQLConn& conn, const Table& t, const std::string& id);
  Result<std::optional<ObjectRow>> readRow(const Context& ctx, const Table& t,
                                           const std::string& id);
  Result<std::optional<GrantRow>> readGrant(const Context& ctx, const std::string& id);
  // Marks the row and its grants deleted. With only_uncreated, only while
  // the row does not record a created object. True when the row changed.
  Result<bool> markDeleted(const Context& ctx, const Table& t, const std::string& id,
                           bool only_uncreated);

  // Failure path: row status, audit "failed", the error.
  Status fail(const nlohmann::json& payload, std::string_view action, Error err);
  Status recordSuccess(const nlohmann::json& payload, std::string_view action, Session& s);
  // The success status write; false when the row was gone by then.
  Result<bool> writeSuccess(const Context& ctx, const nlohmann::json& payload,
                            std::string_view action);
  Error undoCreate(const Context& ctx, const nlohmann::json& payload, std::string_view action,
                   Session& s);
  Context outcomeContext() const;

  // Success writes; the number of rows changed (a deleted row is left as
  // it is).
  Result<int64_t> updateDatabaseStatus(const Context& ctx, const std::string& id,
                                       std::string_view status);
  Result<int64_t> updateUserStatus(const Context& ctx, const std::string& id,
                                   std::string_view status, bool password_changed);
  Result<int64_t> updateGrantStatus(const Context& ctx, const std::string& id,
                                    std::string_view status);
  // The failure write of a database or user row (see the .cc).
  Status updateFailureStatus(const Context& ctx, const Table& t, const std::string& id,
                             bool deleting, const std::string& error);
  Status updateGrantFailure(const Context& ctx, const std::string& id, const std::string& error);
  Status audit(const Context& ctx, const nlohmann::json& payload, std::string_view status,
               const std::optional<std::string>& error);

  db::Pool& db_;
  std::string configPath_;
  std::chrono::nanoseconds actionTimeout_ = std::chrono::seconds(45);
  std::optional<std::chrono::nanoseconds> outcomeTimeout_;
};

}  // namespace tarnhold::databases
