// DatabaseActionsHandler against the private MariaDB and a migrated
// PostgreSQL scratch database: effects on the server and the rows the panel
// reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "daemon/event.h"
#include "databases/database_actions.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/mysql_support.h"
#include "support/pg_fixture.h"

namespace tarnhold::databases {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class DatabaseActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres() || !testing::HaveMySQL()) return;
    scratch_ = testing::ScratchDatabase::Create();
    if (!scratch_) return;
    const Context ctx = Context::Background().WithTimeout(120s);
    auto migrated = testing::MigrateAll(scratch_->pool());
    ASSERT_TRUE(migrated) << migrated.error().Message();
    auto rows = scratch_->pool().Query(
        ctx,
        "WITH o AS (INSERT INTO user_account (username, password_hash, plan) VALUES ('dbo', 'x', "
        "'free') RETURNING id) INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
        "SELECT 'db.example', id, 'static', '/d', '/l' FROM o RETURNING id");
    ASSERT_TRUE(rows) << rows.error().Message();
    site_ = std::string(rows->Get(0, 0));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!testing::HavePostgres() || !testing::HaveMySQL()) {
      GTEST_SKIP() << "needs TARNHOLD_TEST_PG and TARNHOLD_TEST_MYSQL_* (scripts/services.sh)";
    }
    ASSERT_TRUE(scratch_) << "suite set-up failed";
    setenv("MYSQL_CONFIG_PATH", testing::EnvOr("TARNHOLD_TEST_MYSQL_CONFIG", "").c_str(), 1);
    root_ = testing::MySQLRoot();
    ASSERT_TRUE(root_);
    tag_ = NewUUID().substr(0, 8);
  }
  void TearDown() override {
    if (!root_) return;
    for (const auto& d : dbs_) (void)root_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + d + "`");
    for (const auto& u : users_)
      (void)root_->Exec(ctx_, "DROP USER IF EXISTS '" + u + "'@'localhost'");
  }

  db::Pool& pool() { return scratch_->pool(); }
  // A name unique to this test, dropped afterwards.
  std::string Db(const std::string& base) {
    dbs_.push_back(base + "_" + tag_);
    return dbs_.back();
  }
  std::string User(const std::string& base) {
    users_.push_back(base + "_" + tag_);
    return users_.back();
  }

  std::string Insert(const std::string& sql, const db::Params& params) {
    auto rows = pool().Query(ctx_, sql, params);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "";
  }
  std::string DatabaseRow(const std::string& name) {
    return Insert("INSERT INTO site_databases (site_id, name) VALUES ($1, $2) RETURNING id",
                  {db::Text(site_), db::Text(name)});
  }
  std::string UserRow(const std::string& name) {
    return Insert(
        "INSERT INTO site_database_users (site_id, username, host) VALUES ($1, $2, 'localhost') "
        "RETURNING id",
        {db::Text(site_), db::Text(name)});
  }
  std::string GrantRow(const std::string& db_id, const std::string& user_id) {
    return Insert(
        "INSERT INTO site_database_grants (site_id, database_id, user_id) VALUES ($1, $2, $3) "
        "RETURNING id",
        {db::Text(site_), db::Text(db_id), db::Text(user_id)});
  }

  Status Run(json payload, DatabaseActionsHandler* handler = nullptr) {
    payload["site_id"] = site_;
    daemon::Event ev;
    ev.Type = "database.action.requested";
    ev.ID = NewUUID();
    ev.Payload = std::move(payload);
    DatabaseActionsHandler h(pool());
    return (handler ? *handler : h).Handle(ev);
  }

  // status | error_message (NULL shown as "-") of a row.
  std::string Row(const std::string& table, const std::string& id) {
    auto rows = pool().Query(
        ctx_,
        "SELECT status || ' | ' || COALESCE(error_message, '-') FROM " + table + " WHERE id = $1",
        {db::Text(id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "<none>";
  }
  // The audit rows of one object id, oldest first:
  // "action status name user host error".
  std::vector<std::string> Audit(const std::string& column, const std::string& id) {
    auto rows =
        pool().Query(ctx_,
                     "SELECT concat_ws(' | ', action, status, COALESCE(database_name, '-'), "
                     "COALESCE(username, '-'), COALESCE(host, '-'), COALESCE(error_message, '-'), "
                     "metadata::text) FROM site_database_audit_logs WHERE " +
                         column + " = $1 ORDER BY created_at, id",
                     {db::Text(id)});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    for (int i = 0; rows && i < rows->size(); ++i) out.emplace_back(rows->Get(i, 0));
    return out;
  }
  std::string One(const std::string& sql) {
    auto rows = root_->Query(ctx_, sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().Message();
    return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : "<none>";
  }
  bool SchemaExists(const std::string& name) {
    return One("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name +
               "'") == "1";
  }
  // Logs in as user with password; the error text or "ok".
  std::string Login(const std::string& user, const std::string& password,
                    const std::string& sql = "SELECT 1") {
    auto conn = MySQLConn::Open(
        ctx_, MySQLTarget{.user = user,
                          .password = password,
                          .socket = testing::EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "")});
    if (!conn) return conn.error().Message();
    auto st = (*conn)->Exec(ctx_, sql);
    return st ? "ok" : st.error().Message();
  }

  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::string site_;
  Context ctx_ = Context::Background().WithTimeout(60s);
  std::unique_ptr<MySQLConn> root_;
  std::string tag_;
  std::vector<std::string> dbs_, users_;
};

TEST_F(DatabaseActionsTest, LifecycleOfADatabaseUserAndGrant) {
  const std::string name = Db("shop"), user = User("shopu");
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  const std::string grant_id = GrantRow(db_id, user_id);
  const std::string password = R"( p'w\"ü )";  // trimmed to p'w\"ü

  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", db_id}, {"name", name}}));
  EXPECT_EQ(Row("site_databases", db_id), "active | -");
  EXPECT_TRUE(SchemaExists(name));
  EXPECT_EQ(
      One("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
          name + "'"),
      "utf8mb4_unicode_ci");

  ASSERT_TRUE(Run({{"action", " create_user "},
                   {"user_id", user_id},
                   {"username", user},
                   {"password", password}}));
  EXPECT_EQ(Row("site_database_users", user_id), "active | -");
  EXPECT_EQ(Login(user, R"(p'w\"ü)"), "ok");
  EXPECT_EQ(Login(user, R"(p'w\"ü)", "USE `" + name + "`").substr(0, 13), "Access denied");

  ASSERT_TRUE(Run({{"action", "assign_user"},
                   {"grant_id", grant_id},
                   {"database", name},
                   {"username", user},
                   {"privileges", {"select", "create"}}}));
  EXPECT_EQ(Row("site_database_grants", grant_id), "active | -");
  EXPECT_EQ(
      One("SELECT CONCAT(Select_priv, Create_priv, Insert_priv) FROM mysql.db WHERE User = '" +
          user + "'"),
      "YYN");
  EXPECT_EQ(Login(user, R"(p'w\"ü)", "CREATE TABLE `" + name + "`.t (i INT)"), "ok");

  ASSERT_TRUE(Run({{"action", "set_password"},
                   {"user_id", user_id},
                   {"username", user},
                   {"password", "second"}}));
  EXPECT_EQ(Login(user, "second"), "ok");
  auto stamped = pool().Query(
      ctx_, "SELECT password_updated_at IS NOT NULL FROM site_database_users WHERE id = $1",
      {db::Text(user_id)});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->Get(0, 0), "t");

  ASSERT_TRUE(Run({{"action", "delete_user"}, {"user_id", user_id}, {"username", user}}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.db WHERE User = '" + user + "'"), "0");
  EXPECT_EQ(Row("site_database_users", user_id), "deleted | -");
  EXPECT_EQ(Row("site_database_grants", grant_id), "deleted | -");

  ASSERT_TRUE(Run({{"action", "delete_database"}, {"database_id", db_id}, {"name", name}}));
  EXPECT_FALSE(SchemaExists(name));
  EXPECT_EQ(Row("site_databases", db_id), "deleted | -");
  // Deleting what is already gone succeeds as well.
  ASSERT_TRUE(Run({{"action", "delete_database"}, {"database_id", db_id}, {"name", name}}));

  const std::string meta = R"({"source": "agent"})";
  EXPECT_EQ(
      Audit("database_id", db_id),
      (std::vector<std::string>{"create_database | success | " + name + " |  |  | - | " + meta,
                                "delete_database | success | " + name + " |  |  | - | " + meta,
                                "delete_database | success | " + name + " |  |  | - | " + meta}));
  EXPECT_EQ(Audit("user_id", user_id),
            (std::vector<std::string>{"create_user | success |  | " + user + " |  | - | " + meta,
                                      "set_password | success |  | " + user + " |  | - | " + meta,
                                      "delete_user | success |  | " + user + " |  | - | " + meta}));
  EXPECT_EQ(Audit("grant_id", grant_id),
            (std::vector<std::string>{"assign_user | success | " + name + " | " + user +
                                      " |  | - | " + meta}));
}

// A grant covers exactly the named database, and a dropped database takes
// every grant on its name with it.
TEST_F(DatabaseActionsTest, GrantsCoverOneDatabaseAndDieWithIt) {
  const std::string name = Db("ab_cd"), other = Db("abXcd"), user = User("wild");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "`"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + other + "`"));
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  ASSERT_TRUE(Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "pw"}}));
  const std::string grant_id = GrantRow(db_id, user_id);
  ASSERT_TRUE(Run(
      {{"action", "assign_user"}, {"grant_id", grant_id}, {"database", name}, {"username", user}}));
  EXPECT_EQ(Login(user, "pw", "USE `" + name + "`"), "ok");
  EXPECT_EQ(Login(user, "pw", "USE `" + other + "`").substr(0, 13), "Access denied");

  // An operator's account granted on the same name loses it too.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + User("op") + "'@'localhost' IDENTIFIED BY 'x'"));
  ASSERT_TRUE(root_->Exec(
      ctx_, "GRANT SELECT ON `" + name + "`.* TO 'op_" + tag_ + "'@'localhost' WITH GRANT OPTION"));
  ASSERT_TRUE(Run({{"action", "delete_database"}, {"database_id", db_id}, {"name", name}}));
  EXPECT_EQ(
      One("SELECT COUNT(*) FROM mysql.db WHERE Db IN ('" + name + "', '" +
          escapeLiteral(std::string(QuoteGrantDatabase(name)).substr(1, name.size() + 2)) + "')"),
      "0");
  EXPECT_EQ(Row("site_database_grants", grant_id), "deleted | -");
  // The name, created again later, is not open to the old user.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "`"));
  EXPECT_EQ(Login(user, "pw", "USE `" + name + "`").substr(0, 13), "Access denied");
}

// Objects that exist already are not taken over, except by their own
// re-delivered action.
TEST_F(DatabaseActionsTest, NoSilentAdoption) {
  const std::string name = Db("opdb"), user = User("opuser");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "` CHARACTER SET latin1"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'keep'"));

  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  auto st = Run({{"action", "create_database"}, {"database_id", db_id}, {"name", name}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Can't create database '" + name + "'; database exists");
  EXPECT_EQ(Row("site_databases", db_id), "failed | " + st.error().Message());
  st = Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "new"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Operation CREATE USER failed for '" + user + "'@'localhost'");
  EXPECT_EQ(Row("site_database_users", user_id), "failed | " + st.error().Message());
  EXPECT_EQ(Login(user, "keep"), "ok");
  EXPECT_EQ(Login(user, "new").substr(0, 13), "Access denied");

  // A re-delivered event of an action that already succeeded stays harmless.
  const std::string mine = Db("mine"), mine_id = DatabaseRow(mine);
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", mine_id}, {"name", mine}}));
  EXPECT_TRUE(Run({{"action", "create_database"}, {"database_id", mine_id}, {"name", mine}}));
  EXPECT_EQ(Row("site_databases", mine_id), "active | -");
}

// Bad input: the message (or MariaDB's error), the failure status, one
// audit row, and nothing changed on the server.
TEST_F(DatabaseActionsTest, RefusedInputChangesNothing) {
  const std::string n65(65, 'n');
  struct Case {
    json payload;  // the row id is added by kind
    std::string want;
  };
  const std::string existing = User("exists");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + existing + "'@'localhost' IDENTIFIED BY 'keep'"));
  const Case cases[] = {
      {{{"action", "create_database"}, {"name", n65}}, "invalid MySQL identifier: " + n65},
      {{{"action", "create_database"}, {"name", "x; DROP DATABASE mysql"}},
       "invalid MySQL identifier: x; DROP DATABASE mysql"},
      {{{"action", "create_database"}, {"name", 1000000}}, "invalid MySQL identifier: 1e+06"},
      {{{"action", "create_database"}, {"name", "d"}, {"collation", "nope_ci"}},
       "Unknown collation: 'nope_ci'"},
      {{{"action", "delete_database"}, {"name", "MYSQL"}}, "reserved MySQL name: MYSQL"},
      {{{"action", "delete_database"}, {"name", "information_schema"}},
       "reserved MySQL name: information_schema"},
      {{{"action", "set_password"}, {"username", "root"}, {"password", "x"}},
       "reserved MySQL name: root"},
      {{{"action", "create_user"}, {"username", "tarnhold_admin"}, {"password", "x"}},
       "reserved MySQL name: tarnhold_admin"},
      {{{"action", "create_user"}, {"username", "u_bad"}, {"host", "a'b"}, {"password", "x"}},
       "invalid database user host"},
      {{{"action", "create_user"}, {"username", "u_bad"}, {"password", "  "}},
       "password is required"},
      {{{"action", "set_password"}, {"username", existing}, {"host", "h\\"}, {"password", "x"}},
       "invalid database user host"},
      {{{"action", "assign_user"}, {"database", "performance_schema"}, {"username", "u_bad"}},
       "reserved MySQL name: performance_schema"},
      {{{"action", "assign_user"},
        {"database", "d"},
        {"username", "u_bad"},
        {"privileges", "select;drop"}},
       "invalid MySQL privilege list: SELECT;DROP"},
      {{{"action", "assign_user"},
        {"database", "d"},
        {"username", "nobody_here"},
        {"privileges", "SELECT"}},
       "Can't find any matching row in the user table"},
  };
  const std::string before = One("SELECT COUNT(*) FROM information_schema.SCHEMATA") + "/" +
                             One("SELECT COUNT(*) FROM mysql.user") + "/" +
                             One("SELECT COUNT(*) FROM mysql.db");
  for (const auto& c : cases) {
    json p = c.payload;
    const std::string action = p["action"];
    std::string table, column, failed = "failed";
    if (action.find("database") != std::string::npos) {
      table = "site_databases", column = "database_id";
      if (action == "delete_database") failed = "delete_failed";
    } else if (action == "assign_user") {
      table = "site_database_grants", column = "grant_id";
    } else {
      table = "site_database_users", column = "user_id";
    }
    std::string id;
    if (table == "site_databases") id = DatabaseRow("row_" + NewUUID().substr(0, 8));
    if (table == "site_database_users") id = UserRow("row_" + NewUUID().substr(0, 8));
    if (table == "site_database_grants") {
      id = GrantRow(DatabaseRow("g_" + NewUUID().substr(0, 8)),
                    UserRow("g_" + NewUUID().substr(0, 8)));
    }
    p[column] = id;
    auto st = Run(p);
    ASSERT_FALSE(st) << p.dump();
    EXPECT_EQ(st.error().Message(), c.want) << p.dump();
    EXPECT_EQ(Row(table, id), failed + " | " + c.want);
    auto audit = Audit(column, id);
    ASSERT_EQ(audit.size(), 1u) << p.dump();
    EXPECT_NE(audit[0].find(action + " | failed | "), std::string::npos) << audit[0];
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM information_schema.SCHEMATA") + "/" +
                One("SELECT COUNT(*) FROM mysql.user") + "/" + One("SELECT COUNT(*) FROM mysql.db"),
            before);
  EXPECT_EQ(Login(existing, "keep"), "ok");

  // Too long for the audit columns: cut, not lost.
  const std::string id = DatabaseRow("row_" + tag_);
  ASSERT_FALSE(Run({{"action", "delete_database"}, {"database_id", id}, {"name", n65}}));
  auto cut = pool().Query(ctx_,
                          "SELECT length(database_name) FROM site_database_audit_logs WHERE "
                          "database_id = $1",
                          {db::Text(id)});
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1);
  EXPECT_EQ(cut->Get(0, 0), "64");

  // An unknown action writes nothing.
  auto unknown = Run({{"action", "truncate_all"}, {"database_id", id}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported database action: truncate_all");
  EXPECT_EQ(Audit("database_id", id).size(), 1u);
}

TEST_F(DatabaseActionsTest, MissingRowIdStillRunsTheStatement) {
  const std::string name = Db("noid");
  auto st = Run({{"action", "create_database"}, {"name", name}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("invalid input syntax for type uuid"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(SchemaExists(name));
}

// A statement that holds the action past its deadline is killed on the
// server and recorded as failed on a budget of its own.
TEST_F(DatabaseActionsTest, TimedOutStatementIsRecordedAndAbandoned) {
  const std::string name = Db("locked");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "`"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE TABLE `" + name + "`.t (i INT) ENGINE=InnoDB"));
  auto holder = testing::MySQLRoot();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "START TRANSACTION"));
  ASSERT_TRUE(holder->Exec(ctx_, "SELECT * FROM `" + name + "`.t"));

  const std::string id = DatabaseRow(name);
  DatabaseActionsHandler quick(pool(), 1500ms, 10s);
  auto st = Run({{"action", "delete_database"}, {"database_id", id}, {"name", name}}, &quick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_EQ(Row("site_databases", id), "delete_failed | context deadline exceeded");
  EXPECT_EQ(Audit("database_id", id).size(), 1u);

  ASSERT_TRUE(holder->Exec(ctx_, "COMMIT"));
  std::this_thread::sleep_for(200ms);  // a surviving DROP would run now
  EXPECT_TRUE(SchemaExists(name));
}

// A NUL inside a password is kept whole (the statement goes with its
// length), never cut short into an error that quotes the rest.
TEST_F(DatabaseActionsTest, PasswordWithNulIsKeptWhole) {
  const std::string user = User("nul");
  const std::string user_id = UserRow(user);
  const std::string password("ab\0cd'\\", 7);
  auto st = Run({{"action", "create_user"},
                 {"user_id", user_id},
                 {"username", user},
                 {"password", password}});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(One("SELECT authentication_string = PASSWORD('ab\\0cd''\\\\') FROM mysql.user WHERE "
                "User = '" +
                user + "'"),
            "1");
  EXPECT_EQ(One("SELECT authentication_string = PASSWORD('ab') FROM mysql.user WHERE User = '" +
                user + "'"),
            "0");
}

}  // namespace
}  // namespace tarnhold::databases
