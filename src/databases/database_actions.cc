#include "databases/database_actions.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "db/row_reader.h"
#include "db/tx.h"

namespace tarnhold::databases {
namespace {

using json = nlohmann::json;

// MySQL's "there is no such grant" error: nothing left to revoke.
constexpr unsigned kErrNonexistingGrant = 1141;
// CREATE DATABASE of a name that exists; CREATE USER of an account that does.
constexpr unsigned kErrDatabaseExists = 1007;
constexpr unsigned kErrCannotUser = 1396;

constexpr std::array<std::string_view, 4> kSystemSchemas = {"mysql", "information_schema",
                                                            "performance_schema", "sys"};
constexpr std::array<std::string_view, 3> kSystemAccounts = {"root", "mysql", "mariadb.sys"};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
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

// PostgreSQL or MariaDB could not be reached, or dropped the connection:
// the event is delivered again later and nothing final is recorded. The
// pool and the MySQL client mark exactly these errors kUnavailable; the
// handler's own "busy" refusal is marked at its source and stays final.
template <class T>
Result<T> Reach(Result<T> r) {
  if (!r && r.error().Is(Code::kUnavailable) && !IsRetryLater(r.error())) {
    return Fail(RetryLater(r.error()));
  }
  return r;
}

// The comment a database gets from the create of its row: a later
// delivery of the same create knows the database for its own by it.
std::string CreatedByComment(std::string_view database_id) {
  return "tarnhold:" + std::string(database_id);
}

}  // namespace

// --- Values and validation ------------------------------------------------------

std::string dbStringValue(const json& payload, std::string_view key) {
  return std::string(TrimSpace(daemon::payload::Text(payload, key)));
}

std::string normalizePrivileges(const json& value) {
  if (value.is_string()) {
    std::string_view t = TrimSpace(value.get_ref<const std::string&>());
    if (!t.empty()) return Upper(t);
  } else if (value.is_array() && !value.empty()) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += Upper(TrimSpace(daemon::payload::Text(value[i])));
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
  if (!ok) {
    return Fail(
        Errorf(Code::kInvalidArgument, "invalid MySQL identifier: {}", ShortText(value, 256)));
  }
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
  if (!ok) {
    return Fail(
        Errorf(Code::kInvalidArgument, "invalid MySQL privilege list: {}", ShortText(list, 256)));
  }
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
    const std::string id = dbStringValue(payload, "database_id");
    if (!adopt && IsUUID(id)) plan.sql += " COMMENT '" + CreatedByComment(id) + "'";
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

struct DatabaseActionsHandler::Table {
  std::string_view table;        // its panel table
  std::string_view id_key;       // the payload key of its row id, and the grants' column
  std::string_view name_column;  // the object's name in the row
  std::string_view host_column;  // the account host in the row ("''" for databases)
  std::string_view name_key;     // the payload key of the object's name
  std::string_view lock;         // the kind of object in its lock's name
  bool user;
};

namespace {

using Table = DatabaseActionsHandler::Table;

// MariaDB's limit for a lock name is 64 characters: "tarnhold.database." and a
// UUID fit.
constexpr Table kDatabases{"site_databases", "database_id", "name", "''",
                           "name",           "database",    false};
constexpr Table kUsers{
    "site_database_users", "user_id", "username", "host", "username", "user", true};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HostOf(const json& payload) {
  return Or(dbStringValue(payload, "host"), kLocalAccountHost);
}

// The object as an error names it: "database shop_1", "MySQL user 'u'@'localhost'".
std::string Describe(const Table& t, std::string_view name, std::string_view host) {
  if (!t.user) return fmt::format("database {}", name);
  return fmt::format("MySQL user '{}'@'{}'", name, host);
}

std::string DescribePayload(const Table& t, const json& payload) {
  return Describe(t, dbStringValue(payload, t.name_key), HostOf(payload));
}

// Why the row does not name the payload's object ("" when it does). Names
// compare exactly, as the server compares them; account hosts without
// regard to case, as the server does.
std::string WhyOtherObject(const Table& t,
                           const std::optional<DatabaseActionsHandler::ObjectRow>& row,
                           std::string_view name, std::string_view host) {
  if (!row) return "no such row";
  if (row->deleted) return "its row is deleted";
  if (row->name != name || (t.user && !EqualFold(row->host, host))) {
    return "its row names " + Describe(t, row->name, row->host);
  }
  return "";
}

// Refuses unless the row records the payload's object as one the agent
// created: "active", and "delete_failed" too when the action deletes it.
Status RequireCreated(const Table& t, const std::optional<DatabaseActionsHandler::ObjectRow>& row,
                      std::string_view name, std::string_view host, bool deleting,
                      std::string_view not_done) {
  std::string why = WhyOtherObject(t, row, name, host);
  if (why.empty() && !(row->status == "active" || (deleting && row->status == "delete_failed"))) {
    why = fmt::format("its row is {}", row->status.empty() ? "without status" : row->status);
  }
  if (why.empty()) return Ok();
  return Fail(Errorf(Code::kFailedPrecondition, "{} was not created by this agent ({}); {}",
                     Describe(t, name, host), why, not_done));
}

}  // namespace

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

// The session outlives the outcome writes: the row locks it holds make the
// next action on the same rows wait until this one's outcome is recorded.
Status DatabaseActionsHandler::run(const Context& ctx, const json& payload,
                                   const std::string& action) {
  Session s;
  if (auto st = execute(ctx, payload, action, s); !st) {
    // Out of reach: nothing final happened, the event comes again.
    if (IsRetryLater(st.error())) return st;
    return fail(payload, action, st.error());
  }
  return recordSuccess(payload, action, s);
}

Status DatabaseActionsHandler::execute(const Context& ctx, const json& payload,
                                       const std::string& action, Session& s) {
  // Names are checked before anything is read or opened.
  TRY(planStatement(payload, {}, false));
  // A file that cannot be read fails the actions that need the server; a
  // delete with nothing to drop does without it.
  AdminConfig cfg = loadMySQLAdminConfig(configPath_);
  if (cfg) {
    s.reserved = ReservedAccounts{cfg->AdminUser, cfg->RootUser};
    TRY(planStatement(payload, s.reserved, false));
  }
  if (action == "create_database") return createObject(ctx, payload, kDatabases, cfg, s);
  if (action == "create_user") return createObject(ctx, payload, kUsers, cfg, s);
  if (action == "delete_database") return deleteObject(ctx, payload, kDatabases, cfg, s);
  if (action == "delete_user") return deleteObject(ctx, payload, kUsers, cfg, s);
  if (action == "set_password") return alterUser(ctx, payload, cfg, s);
  return grantUser(ctx, payload, cfg, s);
}

// A create runs only for its own row, under the name the row records. When
// the row already records the object as created (a replay, or a create
// after a failed delete) it is taken as it is; otherwise an object of that
// name that exists already is someone else's and fails the create.
Status DatabaseActionsHandler::createObject(const Context& ctx, const json& payload, const Table& t,
                                            const AdminConfig& cfg, Session& s) {
  const std::string id = dbStringValue(payload, t.id_key);
  auto check = [&](const std::optional<ObjectRow>& row) -> Status {
    std::string why = WhyOtherObject(t, row, dbStringValue(payload, t.name_key), HostOf(payload));
    if (why.empty()) return Ok();
    return Fail(
        Errorf(Code::kFailedPrecondition, "{}: {}; not created", DescribePayload(t, payload), why));
  };
  // A create without its row goes no further than this read.
  TRY(check(TRY(readRow(ctx, t, id))));
  TRY(connect(ctx, cfg, s));
  TRY(lockRow(ctx, *s.conn, t, id));
  auto row = TRY(readRow(ctx, t, id));
  TRY(check(row));
  const bool adopt = row->Created();
  auto st = runPlanned(ctx, payload, adopt, s);
  // A delivery of this create that died before it recorded the outcome
  // left the object behind, with the mark only that create gives.
  if (!st && !adopt && TRY(createdEarlier(ctx, payload, t, *s.conn))) {
    log::Logf("[DATABASE] already created | action={} | {}={} | by an earlier delivery",
              LogField(dbStringValue(payload, "action")), t.id_key, LogField(id));
    s.created = true;
    return Ok();
  }
  TRY(std::move(st));
  s.created = !adopt;
  return Ok();
}

// A row whose create never succeeded records nothing of the agent's on the
// server: it is marked deleted and the server is left alone, whatever
// exists there under its name. A row already deleted is a replay: done.
Status DatabaseActionsHandler::deleteObject(const Context& ctx, const json& payload, const Table& t,
                                            const AdminConfig& cfg, Session& s) {
  const std::string id = dbStringValue(payload, t.id_key);
  const std::string name = dbStringValue(payload, t.name_key), host = HostOf(payload);
  auto row = TRY(readRow(ctx, t, id));
  if (row && !row->deleted && !row->Created()) {
    if (TRY(markDeleted(ctx, t, id, true))) {
      s.row_written = true;
      return Ok();
    }
    row = TRY(readRow(ctx, t, id));  // a create or another delete ended meanwhile
  }
  if (row && row->deleted) {
    s.row_written = true;
    return Ok();
  }
  TRY(RequireCreated(t, row, name, host, true, "not dropped"));
  TRY(connect(ctx, cfg, s));
  TRY(lockRow(ctx, *s.conn, t, id));
  row = TRY(readRow(ctx, t, id));  // as the action this one may have waited for left it
  if (row && row->deleted) {
    s.row_written = true;
    return Ok();
  }
  TRY(RequireCreated(t, row, name, host, true, "not dropped"));
  TRY(runPlanned(ctx, payload, false, s));
  if (!t.user) TRY(revokeStaleGrants(ctx, *s.conn, name));
  return Ok();
}

Status DatabaseActionsHandler::alterUser(const Context& ctx, const json& payload,
                                         const AdminConfig& cfg, Session& s) {
  const std::string id = dbStringValue(payload, "user_id");
  TRY(connect(ctx, cfg, s));
  TRY(lockRow(ctx, *s.conn, kUsers, id));
  auto row = TRY(readRow(ctx, kUsers, id));
  TRY(RequireCreated(kUsers, row, dbStringValue(payload, "username"), HostOf(payload), false,
                     "password not changed"));
  return runPlanned(ctx, payload, false, s);
}

// A grant joins a database and a user that the agent created for the same
// site as the grant's row; both rows are locked, database first.
Status DatabaseActionsHandler::grantUser(const Context& ctx, const json& payload,
                                         const AdminConfig& cfg, Session& s) {
  const std::string id = dbStringValue(payload, "grant_id");
  const std::string what =
      fmt::format("grant on database {} to {}", dbStringValue(payload, "database"),
                  DescribePayload(kUsers, payload));
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf(Code::kFailedPrecondition, "{}: {}; nothing granted", what, why));
  };
  auto grant = TRY(readGrant(ctx, id));
  if (!grant) return refuse("no such row");
  TRY(connect(ctx, cfg, s));
  TRY(lockRow(ctx, *s.conn, kDatabases, grant->database_id));
  TRY(lockRow(ctx, *s.conn, kUsers, grant->user_id));
  grant = TRY(readGrant(ctx, id));
  if (!grant) return refuse("no such row");
  if (grant->deleted) return refuse("its row is deleted");
  auto database = TRY(readRow(ctx, kDatabases, grant->database_id));
  TRY(RequireCreated(kDatabases, database, dbStringValue(payload, "database"), "", false,
                     "nothing granted"));
  auto user = TRY(readRow(ctx, kUsers, grant->user_id));
  TRY(RequireCreated(kUsers, user, dbStringValue(payload, "username"), HostOf(payload), false,
                     "nothing granted"));
  if (database->site_id != grant->site_id || user->site_id != grant->site_id) {
    return refuse("the database, the user and the grant belong to different sites");
  }
  return runPlanned(ctx, payload, false, s);
}

Status DatabaseActionsHandler::runPlanned(const Context& ctx, const json& payload, bool adopt,
                                          Session& s) {
  PlannedStatement plan = TRY(planStatement(payload, s.reserved, adopt));
  std::vector<std::string_view> secrets(plan.secrets.begin(), plan.secrets.end());
  return Reach(s.conn->Exec(ctx, plan.sql, secrets));
}

// Whether the create that just failed found what an earlier delivery of
// the same create made: a database carrying its row's comment, or an
// account with exactly this payload's password. Anything else of that name
// is someone else's. Asked right after the failed statement.
Result<bool> DatabaseActionsHandler::createdEarlier(const Context& ctx, const json& payload,
                                                    const Table& t, MySQLConn& conn) {
  const std::string name = dbStringValue(payload, t.name_key);
  if (!t.user) {
    if (conn.LastErrno() != kErrDatabaseExists) return false;
    const std::string id = dbStringValue(payload, t.id_key);
    if (!IsUUID(id)) return false;
    auto rows = TRY(Reach(conn.Query(
        ctx, "SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                 escapeLiteral(name) + "'")));
    return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == CreatedByComment(id);
  }
  if (conn.LastErrno() != kErrCannotUser) return false;
  const std::string password = dbStringValue(payload, "password");
  auto rows = TRY(Reach(
      conn.Query(ctx,
                 "SELECT COUNT(*) FROM mysql.user WHERE User = '" + escapeLiteral(name) +
                     "' AND Host = '" + escapeLiteral(HostOf(payload)) +
                     "' AND authentication_string = PASSWORD('" + escapeLiteral(password) + "')",
                 {password})));
  return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "1";
}

Status DatabaseActionsHandler::connect(const Context& ctx, const AdminConfig& cfg, Session& s) {
  if (!cfg) return Fail(cfg.error());
  s.conn = TRY(Reach(openMySQLAdmin(ctx, *cfg)));
  return Ok();
}

// A named lock on the server, per row, held until the connection closes.
// A row id that is no UUID names no row: there is nothing to lock.
Status DatabaseActionsHandler::lockRow(const Context& ctx, MySQLConn& conn, const Table& t,
                                       const std::string& id) {
  if (!IsUUID(id)) return Ok();
  long long wait = 45;
  if (auto left = ctx.Remaining()) {
    wait = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(*left).count());
  }
  auto rows = TRY(Reach(conn.Query(
      ctx, fmt::format("SELECT GET_LOCK('tarnhold.{}.{}', {})", t.lock, Lower(id), wait))));
  if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "1") return Ok();
  return Fail(Errorf(Code::kUnavailable, "{} row {} is busy with another action", t.lock, id));
}

Result<std::optional<DatabaseActionsHandler::ObjectRow>> DatabaseActionsHandler::readRow(
    const Context& ctx, const Table& t, const std::string& id) {
  if (!IsUUID(id)) return std::optional<ObjectRow>();
  db::Rows rows = TRY(Reach(db_.Query(
      ctx,
      fmt::format(
          "SELECT site_id::text, {}, {}, status, deleted_at IS NOT NULL OR status = 'deleted' "
          "FROM {} WHERE id = $1",
          t.name_column, t.host_column, t.table),
      {db::Text(id)})));
  if (rows.empty()) return std::optional<ObjectRow>();
  db::RowReader r(rows, 0);
  ObjectRow row;
  row.site_id = r.Text();
  row.name = r.Text();
  row.host = r.Text();
  row.status = r.Text();
  row.deleted = TRY(r.Bool());
  TRY(r.Done());
  return std::optional<ObjectRow>(std::move(row));
}

Result<std::optional<DatabaseActionsHandler::GrantRow>> DatabaseActionsHandler::readGrant(
    const Context& ctx, const std::string& id) {
  if (!IsUUID(id)) return std::optional<GrantRow>();
  db::Rows rows =
      TRY(Reach(db_.Query(ctx,
                          "SELECT site_id::text, database_id::text, user_id::text, "
                          "deleted_at IS NOT NULL OR status = 'deleted' FROM site_database_grants "
                          "WHERE id = $1",
                          {db::Text(id)})));
  if (rows.empty()) return std::optional<GrantRow>();
  db::RowReader r(rows, 0);
  GrantRow row;
  row.site_id = r.Text();
  row.database_id = r.Text();
  row.user_id = r.Text();
  row.deleted = TRY(r.Bool());
  TRY(r.Done());
  return std::optional<GrantRow>(std::move(row));
}

Result<bool> DatabaseActionsHandler::markDeleted(const Context& ctx, const Table& t,
                                                 const std::string& id, bool only_uncreated) {
  return Reach(db::WithTx(ctx, db_, [&](db::Tx& tx) -> Result<bool> {
    int64_t n = TRY(tx.Exec(
        ctx,
        fmt::format("UPDATE {} SET status = 'deleted', deleted_at = NOW(), updated_at = NOW() "
                    "WHERE id = $1 AND deleted_at IS NULL{}",
                    t.table,
                    only_uncreated ? " AND status NOT IN ('active', 'delete_failed')" : ""),
        {db::Text(id)}));
    if (n == 0) return false;
    TRY(tx.Exec(ctx,
                fmt::format("UPDATE site_database_grants SET status = 'deleted', "
                            "deleted_at = NOW(), updated_at = NOW() "
                            "WHERE {} = $1 AND deleted_at IS NULL",
                            t.id_key),
                {db::Text(id)}));
    return true;
  }));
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
  auto rows = TRY(Reach(conn.Query(ctx, "SELECT User, Host, Db FROM mysql.db WHERE Db = '" +
                                            escapeLiteral(name) + "' OR Db = '" +
                                            escapeLiteral(escaped_name) + "'")));
  for (const auto& row : rows) {
    if (row.size() != 3 || !row[0] || !row[1] || !row[2]) continue;
    // The stored name is used as stored, escapes included, so the revoke
    // names the same grant.
    std::string target = " ON " + QuoteIdentifier(*row[2]) + ".* FROM " + Account(*row[0], *row[1]);
    for (std::string_view what : {"REVOKE GRANT OPTION", "REVOKE ALL PRIVILEGES"}) {
      auto st = conn.Exec(ctx, std::string(what) + target);
      if (!st && conn.LastErrno() != kErrNonexistingGrant) return Reach(std::move(st));
    }
  }
  return Ok();
}

Context DatabaseActionsHandler::outcomeContext() const {
  if (outcomeTimeout_) return Context::Background().WithTimeout(*outcomeTimeout_);
  return OutcomeContext();
}

namespace {

// A failed outcome write: an error line naming the row. True when
// PostgreSQL was out of reach (refused, reset, or silent for the whole of
// the write's own budget), so the event must come again to record it.
bool OutcomeWriteFailed(std::string_view table, std::string_view key, std::string_view id,
                        std::string_view action, const Error& err) {
  log::Logf("[ERROR] outcome write failed | table={} | {}={} | action={} | error={}", table, key,
            LogField(id), LogField(action), LogField(err.Message()));
  return err.Is(Code::kUnavailable) || err.Is(Code::kDeadlineExceeded);
}

}  // namespace

Status DatabaseActionsHandler::fail(const json& payload, std::string_view action, Error err) {
  Context ctx = outcomeContext();
  const std::string text = err.Message();
  const bool databases = action == "create_database" || action == "delete_database";
  const bool users = action == "create_user" || action == "set_password" || action == "delete_user";
  const Table* t = databases ? &kDatabases : users ? &kUsers : nullptr;
  const std::string_view table = t ? t->table : "site_database_grants";
  const std::string_view key = t ? t->id_key : "grant_id";
  const std::string id = dbStringValue(payload, key);
  Status written = t ? updateFailureStatus(ctx, *t, id, action.starts_with("delete_"), text)
                     : updateGrantFailure(ctx, id, text);
  bool unreachable = !written && OutcomeWriteFailed(table, key, id, action, written.error());
  if (auto st = audit(ctx, payload, "failed", text); !st) {
    unreachable =
        OutcomeWriteFailed("site_database_audit_logs", key, id, action, st.error()) || unreachable;
  }
  if (unreachable) return Fail(RetryLater(err));
  return Fail(std::move(err));
}

// The status is written before the audit row: a create whose row was
// deleted while it ran is undone and recorded as a failure instead.
Status DatabaseActionsHandler::recordSuccess(const json& payload, std::string_view action,
                                             Session& s) {
  Context ctx = outcomeContext();
  Result<bool> written = s.row_written ? Result<bool>(true) : writeSuccess(ctx, payload, action);
  if (written && !*written && s.created) {
    return fail(payload, action, undoCreate(ctx, payload, action, s));
  }
  const Table* t = action.find("database") != std::string_view::npos ? &kDatabases
                   : action == "assign_user"                         ? nullptr
                                                                     : &kUsers;
  const std::string_view key = t ? t->id_key : "grant_id";
  const std::string id = dbStringValue(payload, key);
  if (!written &&
      OutcomeWriteFailed(t ? t->table : "site_database_grants", key, id, action, written.error())) {
    // The work is done and safe to repeat; the row must still say so.
    return Fail(RetryLater(written.error()));
  }
  if (auto st = audit(ctx, payload, "success", std::nullopt); !st) {
    (void)OutcomeWriteFailed("site_database_audit_logs", key, id, action, st.error());
  }
  if (!written) return Fail(written.error());
  return Ok();
}

Result<bool> DatabaseActionsHandler::writeSuccess(const Context& ctx, const json& payload,
                                                  std::string_view action) {
  int64_t n = 0;
  if (action == "create_database") {
    n = TRY(updateDatabaseStatus(ctx, dbStringValue(payload, "database_id"), "active"));
  } else if (action == "create_user" || action == "set_password") {
    n = TRY(updateUserStatus(ctx, dbStringValue(payload, "user_id"), "active", true));
  } else if (action == "assign_user") {
    n = TRY(updateGrantStatus(ctx, dbStringValue(payload, "grant_id"), "active"));
  } else {
    // The deletions: the row and the grants that went with the object, together.
    const Table& t = action == "delete_database" ? kDatabases : kUsers;
    return markDeleted(ctx, t, dbStringValue(payload, t.id_key), false);
  }
  return n > 0;
}

// The row of a create that ran was deleted meanwhile (its delete found
// nothing to drop yet): what this action created is dropped again, so no
// object is left that no row records.
Error DatabaseActionsHandler::undoCreate(const Context& ctx, const json& payload,
                                         std::string_view action, Session& s) {
  const bool database = action == "create_database";
  const Table& t = database ? kDatabases : kUsers;
  const std::string name = dbStringValue(payload, t.name_key);
  const std::string object = DescribePayload(t, payload);
  auto st = s.conn->Exec(ctx, database ? "DROP DATABASE " + QuoteIdentifier(name)
                                       : "DROP USER " + Account(name, HostOf(payload)));
  if (!st) {
    return Errorf(Code::kInternal,
                  "{}: its row was deleted while it was created, and dropping it failed: {}",
                  object, st.error().Message());
  }
  return Errorf(Code::kFailedPrecondition,
                "{}: its row was deleted while it was created; dropped again", object);
}

// --- Status and audit writes --------------------------------------------------------

// Success writes leave a deleted row as it is: a late or replayed action
// never brings a row back.
Result<int64_t> DatabaseActionsHandler::updateDatabaseStatus(const Context& ctx,
                                                             const std::string& id,
                                                             std::string_view status) {
  return db_.Exec(ctx,
                  "UPDATE site_databases SET status = $2, error_message = NULL, updated_at = NOW() "
                  "WHERE id = $1 AND deleted_at IS NULL",
                  {db::Text(id), db::Text(status)});
}

Result<int64_t> DatabaseActionsHandler::updateUserStatus(const Context& ctx, const std::string& id,
                                                         std::string_view status,
                                                         bool password_changed) {
  return db_.Exec(ctx,
                  password_changed
                      ? "UPDATE site_database_users SET status = $2, error_message = NULL, "
                        "updated_at = NOW(), password_updated_at = NOW() "
                        "WHERE id = $1 AND deleted_at IS NULL"
                      : "UPDATE site_database_users SET status = $2, error_message = NULL, "
                        "updated_at = NOW() WHERE id = $1 AND deleted_at IS NULL",
                  {db::Text(id), db::Text(status)});
}

Result<int64_t> DatabaseActionsHandler::updateGrantStatus(const Context& ctx, const std::string& id,
                                                          std::string_view status) {
  return db_.Exec(ctx,
                  "UPDATE site_database_grants SET status = $2, error_message = NULL, "
                  "updated_at = NOW() WHERE id = $1 AND deleted_at IS NULL",
                  {db::Text(id), db::Text(status)});
}

// A failure keeps what the row says about the object, decided by the
// database from the row as it is: a row that records the agent's object
// keeps recording it (a failed delete reads "delete_failed", any other
// failure keeps the status), one that does not reads "failed" (never
// "delete_failed", which would make the next delete drop whatever has its
// name), and a deleted row stays deleted. The error is recorded in each
// case.
Status DatabaseActionsHandler::updateFailureStatus(const Context& ctx, const Table& t,
                                                   const std::string& id, bool deleting,
                                                   const std::string& error) {
  TRY(db_.Exec(ctx,
               fmt::format("UPDATE {} SET status = CASE "
                           "WHEN deleted_at IS NOT NULL OR status = 'deleted' THEN status "
                           "WHEN status IN ('active', 'delete_failed') THEN {} "
                           "ELSE 'failed' END, "
                           "error_message = $2, updated_at = NOW() WHERE id = $1",
                           t.table, deleting ? "'delete_failed'" : "status"),
               {db::Text(id), db::Text(PgText(error))}));
  return Ok();
}

Status DatabaseActionsHandler::updateGrantFailure(const Context& ctx, const std::string& id,
                                                  const std::string& error) {
  TRY(db_.Exec(ctx,
               "UPDATE site_database_grants SET status = CASE "
               "WHEN deleted_at IS NOT NULL OR status = 'deleted' THEN status ELSE 'failed' END, "
               "error_message = $2, updated_at = NOW() WHERE id = $1",
               {db::Text(id), db::Text(PgText(error))}));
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
