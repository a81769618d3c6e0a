#include "databases/database_actions.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "daemon/event.h"

namespace tarnhold::databases {
namespace {

using json = nlohmann::json;

// MySQL's "there is no such grant" error: nothing left to revoke.
constexpr unsigned kErrNonexistingGrant = 1141;

constexpr std::array<std::string_view, 4> kSystemSchemas = {"mysql", "information_schema",
                                                            "performance_schema", "sys"};
constexpr std::array<std::string_view, 3> kSystemAccounts = {"root", "mysql", "mariadb.sys"};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The plain text form of one JSON value, untrimmed.
std::string PlainText(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return FormatNumber(v.get<double>());
  return v.dump();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Or(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// At most n characters of UTF-8 text, never cutting one in half.
std::string Truncate(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// PostgreSQL text cannot hold NUL: it is shown as U+FFFD, so the row is
// still written.
std::string PgText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> PgOpt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return PgText(*s);
}

}  // namespace

// --- Values and validation ------------------------------------------------------

std::string dbStringValue(const json& payload, std::string_view key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(std::string(key));
  if (it == payload.end()) return "";
  return std::string(TrimSpace(PlainText(*it)));
}

std::string normalizePrivileges(const json& value) {
  if (value.is_string()) {
    std::string_view t = TrimSpace(value.get_ref<const std::string&>());
    if (!t.empty()) return Upper(t);
  } else if (value.is_array() && !value.empty()) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += Upper(TrimSpace(PlainText(value[i])));
    }
    return out;
  }
  return "ALL PRIVILEGES";
}

Status validateIdentifier(std::string_view value) {
  bool ok =
      !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
  if (!ok) return Fail(Errorf(Code::kInvalidArgument, "invalid MySQL identifier: {}", value));
  return Ok();
}

Status validateUser(std::string_view username, std::string_view host, std::string_view password) {
  TRY(validateIdentifier(username));
  if (TrimSpace(host).empty() || host.find_first_of("'\"\\") != std::string_view::npos) {
    return Fail(Error("invalid database user host", Code::kInvalidArgument));
  }
  if (password.empty()) return Fail(Error("password is required", Code::kInvalidArgument));
  return Ok();
}

Status validatePrivileges(std::string_view list) {
  bool ok =
      !list.empty() && list.size() <= 255 && std::all_of(list.begin(), list.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || c == '_' || c == ',' || c == ' ';
      });
  if (!ok) return Fail(Errorf(Code::kInvalidArgument, "invalid MySQL privilege list: {}", list));
  return Ok();
}

Status checkDatabaseName(std::string_view name) {
  for (std::string_view s : kSystemSchemas) {
    if (EqualFold(name, s)) {
      return Fail(Errorf(Code::kInvalidArgument, "reserved MySQL name: {}", name));
    }
  }
  return Ok();
}

Status checkAccountName(std::string_view name, const ReservedAccounts& reserved) {
  bool hit =
      std::find(kSystemAccounts.begin(), kSystemAccounts.end(), name) != kSystemAccounts.end() ||
      (!reserved.admin_user.empty() && name == reserved.admin_user) ||
      (!reserved.root_user.empty() && name == reserved.root_user);
  if (hit) return Fail(Errorf(Code::kInvalidArgument, "reserved MySQL name: {}", name));
  return Ok();
}

namespace {

std::string Account(std::string_view user, std::string_view host) {
  return "'" + escapeLiteral(user) + "'@'" + escapeLiteral(host) + "'";
}

}  // namespace

Result<PlannedStatement> planStatement(const json& payload, const ReservedAccounts& reserved,
                                       bool adopt) {
  PlannedStatement plan;
  plan.action = dbStringValue(payload, "action");
  const std::string& action = plan.action;
  if (action == "create_database" || action == "delete_database") {
    std::string name = dbStringValue(payload, "name");
    TRY(validateIdentifier(name));
    if (action == "delete_database") {
      TRY(checkDatabaseName(name));
      plan.sql = "DROP DATABASE IF EXISTS " + QuoteIdentifier(name);
      return plan;
    }
    std::string charset = Or(dbStringValue(payload, "charset"), "utf8mb4");
    std::string collation = Or(dbStringValue(payload, "collation"), "utf8mb4_unicode_ci");
    TRY(validateIdentifier(charset));
    TRY(validateIdentifier(collation));
    TRY(checkDatabaseName(name));
    plan.sql = std::string(adopt ? "CREATE DATABASE IF NOT EXISTS " : "CREATE DATABASE ") +
               QuoteIdentifier(name) + " CHARACTER SET " + charset + " COLLATE " + collation;
    return plan;
  }
  std::string username = dbStringValue(payload, "username");
  std::string host = Or(dbStringValue(payload, "host"), kLocalAccountHost);
  if (action == "create_user" || action == "set_password") {
    std::string password = dbStringValue(payload, "password");
    TRY(validateUser(username, host, password));
    TRY(checkAccountName(username, reserved));
    std::string verb = action == "set_password" ? "ALTER USER "
                       : adopt                  ? "CREATE USER IF NOT EXISTS "
                                                : "CREATE USER ";
    plan.sql = verb + Account(username, host) + " IDENTIFIED BY '" + escapeLiteral(password) + "'";
    plan.secrets.push_back(std::move(password));
    return plan;
  }
  if (action == "delete_user") {
    TRY(validateIdentifier(username));
    TRY(checkAccountName(username, reserved));
    plan.sql = "DROP USER IF EXISTS " + Account(username, host);
    return plan;
  }
  if (action == "assign_user") {
    std::string database = dbStringValue(payload, "database");
    TRY(validateIdentifier(database));
    TRY(validateIdentifier(username));
    auto it = payload.find("privileges");
    std::string privileges = normalizePrivileges(it == payload.end() ? json() : *it);
    TRY(validatePrivileges(privileges));
    TRY(checkDatabaseName(database));
    TRY(checkAccountName(username, reserved));
    plan.sql = "GRANT " + privileges + " ON " + QuoteGrantDatabase(database) + ".* TO " +
               Account(username, host);
    return plan;
  }
  return Fail(Errorf(Code::kInvalidArgument, "unsupported database action: {}", action));
}

// --- Handler -------------------------------------------------------------------------

bool DatabaseActionsHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventDatabaseActionRequested;
}

Status DatabaseActionsHandler::Handle(const daemon::Event& event) {
  Context ctx = Context::Background().WithTimeout(actionTimeout_);
  std::string action = dbStringValue(event.Payload, "action");
  if (action == "create_database") return createDatabase(ctx, event.Payload);
  if (action == "delete_database") return deleteDatabase(ctx, event.Payload);
  if (action == "create_user") return createUser(ctx, event.Payload);
  if (action == "set_password") return setPassword(ctx, event.Payload);
  if (action == "delete_user") return deleteUser(ctx, event.Payload);
  if (action == "assign_user") return assignUser(ctx, event.Payload);
  return Fail(Errorf(Code::kInvalidArgument, "unsupported database action: {}", action));
}

Status DatabaseActionsHandler::createDatabase(const Context& ctx, const json& payload) {
  return run(ctx, payload, "create_database");
}
Status DatabaseActionsHandler::deleteDatabase(const Context& ctx, const json& payload) {
  return run(ctx, payload, "delete_database");
}
Status DatabaseActionsHandler::createUser(const Context& ctx, const json& payload) {
  return run(ctx, payload, "create_user");
}
Status DatabaseActionsHandler::setPassword(const Context& ctx, const json& payload) {
  return run(ctx, payload, "set_password");
}
Status DatabaseActionsHandler::deleteUser(const Context& ctx, const json& payload) {
  return run(ctx, payload, "delete_user");
}
Status DatabaseActionsHandler::assignUser(const Context& ctx, const json& payload) {
  return run(ctx, payload, "assign_user");
}

Status DatabaseActionsHandler::run(const Context& ctx, const json& payload,
                                   const std::string& action) {
  if (auto st = execute(ctx, payload, action); !st) return fail(payload, action, st.error());
  return recordSuccess(payload, action);
}

Status DatabaseActionsHandler::execute(const Context& ctx, const json& payload,
                                       const std::string& action) {
  // Names are checked before anything is read or opened.
  TRY(planStatement(payload, {}, false));
  mysqlAdminConfig cfg = TRY(loadMySQLAdminConfig());
  const ReservedAccounts reserved{cfg.AdminUser, cfg.RootUser};
  PlannedStatement plan = TRY(planStatement(payload, reserved, false));
  if (action == "create_database" &&
      rowRecordsCreated(ctx, "site_databases", dbStringValue(payload, "database_id"))) {
    plan = TRY(planStatement(payload, reserved, true));
  } else if (action == "create_user" &&
             rowRecordsCreated(ctx, "site_database_users", dbStringValue(payload, "user_id"))) {
    plan = TRY(planStatement(payload, reserved, true));
  }
  auto conn = TRY(openMySQLAdmin(ctx, cfg));
  std::vector<std::string_view> secrets(plan.secrets.begin(), plan.secrets.end());
  TRY(conn->Exec(ctx, plan.sql, secrets));
  if (action == "delete_database")
    TRY(revokeStaleGrants(ctx, *conn, dbStringValue(payload, "name")));
  return Ok();
}

// A dropped database keeps the privileges granted on its name: whoever
// creates that name next would find it open to the old users.
Status DatabaseActionsHandler::revokeStaleGrants(const Context& ctx, MySQLConn& conn,
                                                 const std::string& name) {
  std::string escaped_name;
  for (char c : name) {
    if (c == '_' || c == '%') escaped_name += '\\';
    escaped_name += c;
  }
  auto rows =
      TRY(conn.Query(ctx, "SELECT User, Host, Db FROM mysql.db WHERE Db = '" + escapeLiteral(name) +
                              "' OR Db = '" + escapeLiteral(escaped_name) + "'"));
  for (const auto& row : rows) {
    if (row.size() != 3 || !row[0] || !row[1] || !row[2]) continue;
    // The stored name is used as stored, escapes included, so the revoke
    // names the same grant.
    std::string target = " ON " + QuoteIdentifier(*row[2]) + ".* FROM " + Account(*row[0], *row[1]);
    for (std::string_view what : {"REVOKE GRANT OPTION", "REVOKE ALL PRIVILEGES"}) {
      auto st = conn.Exec(ctx, std::string(what) + target);
      if (!st && conn.LastErrno() != kErrNonexistingGrant) return st;
    }
  }
  return Ok();
}

bool DatabaseActionsHandler::rowRecordsCreated(const Context& ctx, std::string_view table,
                                               const std::string& id) {
  if (id.empty()) return false;
  auto rows = db_.Query(ctx, fmt::format("SELECT status FROM {} WHERE id::text = $1", table),
                        {db::Text(id)});
  return rows && rows->size() == 1 && rows->Get(0, 0) == "active";
}

Context DatabaseActionsHandler::outcomeContext() const {
  return Context::Background().WithTimeout(outcomeTimeout_);
}

Status DatabaseActionsHandler::fail(const json& payload, std::string_view action, Error err) {
  Context ctx = outcomeContext();
  const std::string text = err.Message();
  if (action == "create_database" || action == "delete_database") {
    (void)updateDatabaseStatus(ctx, dbStringValue(payload, "database_id"),
                               action == "create_database" ? "failed" : "delete_failed", text);
  } else if (action == "create_user" || action == "set_password" || action == "delete_user") {
    (void)updateUserStatus(ctx, dbStringValue(payload, "user_id"),
                           action == "delete_user" ? "delete_failed" : "failed", text, false);
  } else {
    (void)updateGrantStatus(ctx, dbStringValue(payload, "grant_id"), "failed", text);
  }
  (void)audit(ctx, payload, "failed", text);
  return Fail(std::move(err));
}

Status DatabaseActionsHandler::recordSuccess(const json& payload, std::string_view action) {
  Context ctx = outcomeContext();
  (void)audit(ctx, payload, "success", std::nullopt);
  if (action == "create_database") {
    return updateDatabaseStatus(ctx, dbStringValue(payload, "database_id"), "active", std::nullopt);
  }
  if (action == "create_user" || action == "set_password") {
    return updateUserStatus(ctx, dbStringValue(payload, "user_id"), "active", std::nullopt, true);
  }
  if (action == "assign_user") {
    return updateGrantStatus(ctx, dbStringValue(payload, "grant_id"), "active", std::nullopt);
  }
  // The deletions: the row and the grants that went with the object, together.
  const bool database = action == "delete_database";
  const db::Params id = {db::Text(dbStringValue(payload, database ? "database_id" : "user_id"))};
  db::Tx tx = TRY(db_.Begin(ctx));
  if (database) {
    TRY(tx.Exec(ctx,
                "UPDATE site_databases SET status = 'deleted', deleted_at = NOW(), "
                "updated_at = NOW() WHERE id = $1",
                id));
    TRY(tx.Exec(ctx,
                "UPDATE site_database_grants SET status = 'deleted', deleted_at = NOW(), "
                "updated_at = NOW() WHERE database_id = $1 AND deleted_at IS NULL",
                id));
  } else {
    TRY(tx.Exec(ctx,
                "UPDATE site_database_users SET status = 'deleted', deleted_at = NOW(), "
                "updated_at = NOW() WHERE id = $1",
                id));
    TRY(tx.Exec(ctx,
                "UPDATE site_database_grants SET status = 'deleted', deleted_at = NOW(), "
                "updated_at = NOW() WHERE user_id = $1",
                id));
  }
  return tx.Commit(ctx);
}

// --- Status and audit writes --------------------------------------------------------

Status DatabaseActionsHandler::updateDatabaseStatus(const Context& ctx, const std::string& id,
                                                    std::string_view status,
                                                    const std::optional<std::string>& error) {
  TRY(db_.Exec(ctx,
               "UPDATE site_databases SET status = $2, error_message = $3, updated_at = NOW() "
               "WHERE id = $1",
               {db::Text(id), db::Text(status), PgOpt(error)}));
  return Ok();
}

Status DatabaseActionsHandler::updateUserStatus(const Context& ctx, const std::string& id,
                                                std::string_view status,
                                                const std::optional<std::string>& error,
                                                bool password_changed) {
  TRY(db_.Exec(ctx,
               password_changed ? "UPDATE site_database_users SET status = $2, error_message = $3, "
                                  "updated_at = NOW(), password_updated_at = NOW() WHERE id = $1"
                                : "UPDATE site_database_users SET status = $2, error_message = $3, "
                                  "updated_at = NOW() WHERE id = $1",
               {db::Text(id), db::Text(status), PgOpt(error)}));
  return Ok();
}

Status DatabaseActionsHandler::updateGrantStatus(const Context& ctx, const std::string& id,
                                                 std::string_view status,
                                                 const std::optional<std::string>& error) {
  TRY(db_.Exec(ctx,
               "UPDATE site_database_grants SET status = $2, error_message = $3, "
               "updated_at = NOW() WHERE id = $1",
               {db::Text(id), db::Text(status), PgOpt(error)}));
  return Ok();
}

// Values are audited as sent, cut to the columns' widths so that the
// overlong input the audit exists for is not lost with its row.
Status DatabaseActionsHandler::audit(const Context& ctx, const json& payload,
                                     std::string_view status,
                                     const std::optional<std::string>& error) {
  std::string name = dbStringValue(payload, "name");
  if (name.empty()) name = dbStringValue(payload, "database");
  TRY(db_.Exec(
      ctx,
      "INSERT INTO site_database_audit_logs (site_id, action, status, database_id, user_id, "
      "grant_id, database_name, username, host, error_message, metadata, created_at) "
      "VALUES ($1, $2, $3, NULLIF($4, '')::uuid, NULLIF($5, '')::uuid, NULLIF($6, '')::uuid, "
      "$7, $8, $9, $10, '{\"source\": \"agent\"}'::jsonb, NOW())",
      {db::Text(PgText(dbStringValue(payload, "site_id"))),
       db::Text(PgText(Truncate(dbStringValue(payload, "action"), 50))), db::Text(status),
       db::Text(PgText(dbStringValue(payload, "database_id"))),
       db::Text(PgText(dbStringValue(payload, "user_id"))),
       db::Text(PgText(dbStringValue(payload, "grant_id"))), db::Text(PgText(Truncate(name, 64))),
       db::Text(PgText(Truncate(dbStringValue(payload, "username"), 64))),
       db::Text(PgText(Truncate(dbStringValue(payload, "host"), 255))), PgOpt(error)}));
  return Ok();
}

}  // namespace tarnhold::databases
