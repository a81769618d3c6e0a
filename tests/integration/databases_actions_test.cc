// DatabaseActionsHandler against the private MariaDB and a migrated
// PostgreSQL scratch database: effects on the server and the rows the panel
// reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "databases/database_actions.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/mysql_support.h"
#include "support/pg_fixture.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::databases {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The suite shares one migrated PostgreSQL database and one site row, while each test gets its own
// root connection and name suffix. Tests write the rows the panel would write, send an action
// through Run, then compare the row, the audit log and the state of MariaDB itself.
class DatabaseActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves scratch_ null without an error; SetUp then skips each test.
    if (!testing::HavePostgres() || !testing::HaveMySQL()) return;
    scratch_ = testing::MigratedScratchDatabase();
    // With both servers configured, a null scratch_ means the migration failed, which SetUp
    // reports as a failure and not as a skip.
    if (!scratch_) return;
    const Context ctx = Context::Background().WithTimeout(120s);
    // A site needs an owner, so one statement inserts both and hands back the site's id, which
    // later rows refer to.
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
    // Must follow the skip above: scratch_ is null in both cases, and only the order tells a
    // missing configuration from a broken set-up.
    ASSERT_TRUE(scratch_) << "suite set-up failed";
    root_ = testing::MySQLRoot();
    ASSERT_TRUE(root_);
    // Eight characters keep names within MySQL's length limits while separating the tests:
    // Db("shop") gives something like shop_1a2b3c4d.
    tag_ = NewUUID().substr(0, 8);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, when there is no root
    // connection.
    if (!root_) return;
    // Names are registered when they are made up, not when the object is created, so some may
    // never have existed or be gone already. IF EXISTS covers both.
    for (const auto& d : dbs_) (void)root_->Exec(ctx_, "DROP DATABASE IF EXISTS `" + d + "`");
    for (const auto& u : users_)
      (void)root_->Exec(ctx_, "DROP USER IF EXISTS '" + u + "'@'localhost'");
  }

  db::Pool& pool() { return scratch_->pool(); }
  static std::string ConfigPath() { return testing::EnvOr("TARNHOLD_TEST_MYSQL_CONFIG", ""); }
  // A name unique to this test, dropped afterwards.
  std::string Db(const std::string& base) {
    // Registers the name for TearDown and creates nothing on the server; that is up to the action
    // under test or to root_.
    dbs_.push_back(base + "_" + tag_);
    return dbs_.back();
  }
  std::string User(const std::string& base) {
    // TearDown drops these at 'localhost' only, so an account made with another host would stay
    // behind.
    users_.push_back(base + "_" + tag_);
    return users_.back();
  }

  // For statements ending in RETURNING id. On failure it records the error and returns "", so the
  // test goes on with an empty id.
  std::string Insert(const std::string& sql, const db::Params& params) {
    auto rows = pool().Query(ctx_, sql, params);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "";
  }
  // Adds the panel's row and nothing on MariaDB. The row starts out "pending", the status an
  // action then moves on from.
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
  // Takes row ids, not names. An assign_user payload names the database and user separately, so a
  // test can make the two disagree.
  std::string GrantRow(const std::string& db_id, const std::string& user_id) {
    return Insert(
        "INSERT INTO site_database_grants (site_id, database_id, user_id) VALUES ($1, $2, $3) "
        "RETURNING id",
        {db::Text(site_), db::Text(db_id), db::Text(user_id)});
  }

  // Calls the handler directly, with no queue or dispatcher between. Each call gets a new event
  // ID, so a repeated delivery in these tests means the same payload, not the same ID.
  Status Run(json payload, DatabaseActionsHandler* handler = nullptr) {
    // Stamped on every payload, also when the row it names belongs to another site.
    payload["site_id"] = site_;
    daemon::Event ev;
    ev.Type = "database.action.requested";
    ev.ID = NewUUID();
    ev.Payload = std::move(payload);
    DatabaseActionsHandler h(pool(), ConfigPath());
    // Tests pass a handler of their own to change its configuration, pool or time limits;
    // otherwise a fresh one serves this single call.
    return (handler ? *handler : h).Handle(ev);
  }

  // status | error_message (NULL shown as "-") of a row.
  std::string Row(const std::string& table, const std::string& id) {
    // The table name is pasted into the statement, so it must be a literal from the test; the id
    // goes as a parameter.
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
    // concat_ws drops NULLs, which would shift the later fields, so nullable columns are turned
    // into "-". An empty string stays empty: an action without a user or host reads "name |  |  |
    // -". The column name is pasted in, so it must be a literal.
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
    // Connects through the socket, so the server sees the client as 'localhost', the host these
    // accounts are created with.
    auto conn = MySQLConn::Open(
        ctx_, MySQLTarget{.user = user,
                          .password = password,
                          .socket = testing::EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "")});
    if (!conn) return conn.error().Message();
    // Logging in and running the statement fail separately, but both give the server's text.
    // Callers compare the first 13 characters, the length of "Access denied", because the rest
    // varies.
    auto st = (*conn)->Exec(ctx_, sql);
    return st ? "ok" : st.error().Message();
  }

  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::string site_;
  // Starts when the fixture is built, so set-up, test body and TearDown share these 60 seconds.
  Context ctx_ = Context::Background().WithTimeout(60s);
  std::unique_ptr<MySQLConn> root_;
  std::string tag_;
  std::vector<std::string> dbs_, users_;
};

TEST_F(DatabaseActionsTest, LifecycleOfADatabaseUserAndGrant) {
  const std::string name = Db("shop"), user = User("shopu");
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  const std::string grant_id = GrantRow(db_id, user_id);
  // Quote, backslash, double quote and a non-ASCII letter each need correct quoting in the SQL
  // statement, and the blanks around them show the trimming.
  const std::string password = R"( p'w\"ü )";  // trimmed to p'w\"ü

  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", db_id}, {"name", name}}));
  EXPECT_EQ(Row("site_databases", db_id), "active | -");
  EXPECT_TRUE(SchemaExists(name));
  EXPECT_EQ(
      One("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
          name + "'"),
      "utf8mb4_unicode_ci");

  // The blanks around the action name are deliberate: it is trimmed before it is matched.
  ASSERT_TRUE(Run({{"action", " create_user "},
                   {"user_id", user_id},
                   {"username", user},
                   {"password", password}}));
  EXPECT_EQ(Row("site_database_users", user_id), "active | -");
  EXPECT_EQ(Login(user, R"(p'w\"ü)"), "ok");
  // Logging in works but opening the database does not: creating a user grants nothing until
  // assign_user.
  EXPECT_EQ(Login(user, R"(p'w\"ü)", "USE `" + name + "`").substr(0, 13), "Access denied");

  // The privileges are in lower case and given as a list. Select and create are asked for, so the
  // next check reads Y, Y and then N for insert.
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
  // Uses the granted privilege for real, where the check above reads just the grant table.
  EXPECT_EQ(Login(user, R"(p'w\"ü)", "CREATE TABLE `" + name + "`.t (i INT)"), "ok");

  ASSERT_TRUE(Run({{"action", "set_password"},
                   {"user_id", user_id},
                   {"username", user},
                   {"password", "second"}}));
  // The new password works at once; the timestamp below is what the panel can show for it.
  EXPECT_EQ(Login(user, "second"), "ok");
  auto stamped = pool().Query(
      ctx_, "SELECT password_updated_at IS NOT NULL FROM site_database_users WHERE id = $1",
      {db::Text(user_id)});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->Get(0, 0), "t");

  // The payload names no grant, yet the grant's row must end as deleted too, because dropping the
  // account took its privileges along.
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

  // The blank after the colon comes from PostgreSQL's text form of the JSON column.
  const std::string meta = R"({"source": "agent"})";
  // Three rows for two kinds of action: the repeated delete is audited as well. The user and host
  // fields are empty, not "-", since database actions have none.
  EXPECT_EQ(
      Audit("database_id", db_id),
      (std::vector<std::string>{"create_database | success | " + name + " |  |  | - | " + meta,
                                "delete_database | success | " + name + " |  |  | - | " + meta,
                                "delete_database | success | " + name + " |  |  | - | " + meta}));
  // The payloads carried no host, so that field is empty although the account lives at
  // 'localhost'. The passwords appear nowhere in these rows.
  EXPECT_EQ(Audit("user_id", user_id),
            (std::vector<std::string>{"create_user | success |  | " + user + " |  | - | " + meta,
                                      "set_password | success |  | " + user + " |  | - | " + meta,
                                      "delete_user | success |  | " + user + " |  | - | " + meta}));
  // One row only: the grant was closed by delete_user, and that is audited under the user's id.
  EXPECT_EQ(Audit("grant_id", grant_id),
            (std::vector<std::string>{"assign_user | success | " + name + " | " + user +
                                      " |  | - | " + meta}));
}

// A grant covers exactly the named database, and a dropped database takes
// every grant on its name with it.
TEST_F(DatabaseActionsTest, GrantsCoverOneDatabaseAndDieWithIt) {
  // In a GRANT, an underscore in the database name matches any single character. Unescaped, a
  // grant on ab_cd_<tag> would also open abXcd_<tag>, which is why the two names differ in that
  // one place.
  const std::string name = Db("ab_cd"), other = Db("abXcd"), user = User("wild");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + other + "`"));
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", db_id}, {"name", name}}));
  ASSERT_TRUE(Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "pw"}}));
  const std::string grant_id = GrantRow(db_id, user_id);
  // No privileges in the payload, so the handler's default applies; it has to be enough for USE.
  ASSERT_TRUE(Run(
      {{"action", "assign_user"}, {"grant_id", grant_id}, {"database", name}, {"username", user}}));
  EXPECT_EQ(Login(user, "pw", "USE `" + name + "`"), "ok");
  EXPECT_EQ(Login(user, "pw", "USE `" + other + "`").substr(0, 13), "Access denied");

  // An operator's account granted on the same name loses it too.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + User("op") + "'@'localhost' IDENTIFIED BY 'x'"));
  // Written by hand with the underscore left bare, so the server stores this grant under the raw
  // name, not the escaped one the agent uses.
  ASSERT_TRUE(root_->Exec(
      ctx_, "GRANT SELECT ON `" + name + "`.* TO 'op_" + tag_ + "'@'localhost' WITH GRANT OPTION"));
  ASSERT_TRUE(Run({{"action", "delete_database"}, {"database_id", db_id}, {"name", name}}));
  // Looks for both spellings. The name has two underscores, so its escaped form is two characters
  // longer: 14 become 16, which substr takes from behind the opening backtick. escapeLiteral then
  // keeps the backslashes intact inside the SQL string.
  EXPECT_EQ(
      One("SELECT COUNT(*) FROM mysql.db WHERE Db IN ('" + name + "', '" +
          escapeLiteral(std::string(QuoteGrantDatabase(name)).substr(1, name.size() + 2)) + "')"),
      "0");
  EXPECT_EQ(Row("site_database_grants", grant_id), "deleted | -");
  // The name, created again later, is not open to the old user.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "`"));
  // Left-over grants in MariaDB outlive a dropped database and apply again to a new one of the
  // same name, so the name is created once more to prove that none is left.
  EXPECT_EQ(Login(user, "pw", "USE `" + name + "`").substr(0, 13), "Access denied");
}

// Objects that exist already are not taken over, except by their own
// re-delivered action.
TEST_F(DatabaseActionsTest, NoSilentAdoption) {
  const std::string name = Db("opdb"), user = User("opuser");
  // Created by root, without the agent, as an operator would do it.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + name + "` CHARACTER SET latin1"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'keep'"));

  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  auto st = Run({{"action", "create_database"}, {"database_id", db_id}, {"name", name}});
  ASSERT_FALSE(st);
  // This is MariaDB's own wording: the create is sent to the server and fails there, and the same
  // text goes into the row.
  EXPECT_EQ(st.error().Message(), "Can't create database '" + name + "'; database exists");
  EXPECT_EQ(Row("site_databases", db_id), "failed | " + st.error().Message());
  st = Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "new"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Operation CREATE USER failed for '" + user + "'@'localhost'");
  EXPECT_EQ(Row("site_database_users", user_id), "failed | " + st.error().Message());
  // The old password still works and the new one doesn't, so the failed create did not change the
  // account on the way.
  EXPECT_EQ(Login(user, "keep"), "ok");
  EXPECT_EQ(Login(user, "new").substr(0, 13), "Access denied");

  // A re-delivered event of an action that already succeeded stays harmless.
  const std::string mine = Db("mine"), mine_id = DatabaseRow(mine);
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", mine_id}, {"name", mine}}));
  // The row is "active" by now, so the second create succeeds without running into "database
  // exists".
  EXPECT_TRUE(Run({{"action", "create_database"}, {"database_id", mine_id}, {"name", mine}}));
  EXPECT_EQ(Row("site_databases", mine_id), "active | -");
}

// An operator's database and account that exist before the site asks for
// the same names: the site's create fails on them, and after that no
// action, through that row or through one of the agent's own rows naming
// them, may drop, alter or grant them. Each action is delivered twice.
TEST_F(DatabaseActionsTest, ForeignObjectsAreNeverTouched) {
  const std::string opdb = Db("opdb"), opuser = User("opuser");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + opdb + "`"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE TABLE `" + opdb + "`.t (i INT)"));
  // A single row of data, so that a database dropped and created again would show up in the row
  // count.
  ASSERT_TRUE(root_->Exec(ctx_, "INSERT INTO `" + opdb + "`.t VALUES (7)"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + opuser + "'@'localhost' IDENTIFIED BY 'keep'"));
  ASSERT_TRUE(
      root_->Exec(ctx_, "GRANT SELECT ON `" + opdb + "`.* TO '" + opuser + "'@'localhost'"));
  const std::string opdb_id = DatabaseRow(opdb), opuser_id = UserRow(opuser);
  // Both creates must fail first: that leaves the operator's names in rows with status "failed",
  // the starting point for the cases below.
  ASSERT_FALSE(Run({{"action", "create_database"}, {"database_id", opdb_id}, {"name", opdb}}));
  ASSERT_FALSE(Run({{"action", "create_user"},
                    {"user_id", opuser_id},
                    {"username", opuser},
                    {"password", "x"}}));

  // The agent's own pair, whose rows are "active". Some cases name the operator's objects through
  // these rows.
  const std::string mydb = Db("mydb"), myuser = User("myuser");
  const std::string mydb_id = DatabaseRow(mydb), myuser_id = UserRow(myuser);
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", mydb_id}, {"name", mydb}}));
  ASSERT_TRUE(Run({{"action", "create_user"},
                   {"user_id", myuser_id},
                   {"username", myuser},
                   {"password", "m"}}));
  // A database the agent created for another site.
  const std::string other_db = Db("otherdb");
  // One statement builds another owner, a site of theirs and its database row. The first parameter
  // serves as user name and, with ".example" added, as domain.
  const std::string other_id = Insert(
      "WITH o AS (INSERT INTO user_account (username, password_hash, plan) VALUES ($1, 'x', "
      "'free') RETURNING id), s AS (INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
      "SELECT $1 || '.example', id, 'static', '/d', '/l' FROM o RETURNING id) "
      "INSERT INTO site_databases (site_id, name) SELECT id, $2 FROM s RETURNING id",
      {db::Text("other_" + tag_), db::Text(other_db)});
  // Run sends this suite's site_id although the row belongs to the other site; the create goes
  // through all the same.
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", other_id}, {"name", other_db}}));

  // Packs what must not change into one string: the operator's grants, then " schema=1 rows=1
  // login=ok mine_on_op=0" as long as nothing was touched. The last figure counts grants of the
  // agent's user outside its own database.
  auto server_side = [&] {
    auto grants = root_->Query(ctx_, "SHOW GRANTS FOR '" + opuser + "'@'localhost'");
    std::string out = grants ? "" : grants.error().Message();
    // Any error text was put into out above, so a failed query changes the snapshot and doesn't
    // pass unseen.
    for (const auto& row : grants ? *grants : std::vector<MySQLConn::Row>{}) out += *row[0] + ";";
    return out + " schema=" +
           One("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
               "SCHEMA_NAME = '" +
               opdb + "'") +
           " rows=" + One("SELECT COUNT(*) FROM `" + opdb + "`.t") +
           " login=" + Login(opuser, "keep") + " mine_on_op=" +
           One("SELECT COUNT(*) FROM mysql.db WHERE User = '" + myuser + "' AND Db <> '" + mydb +
               "'");
  };
  const std::string before = server_side();
  // Without a working baseline, the comparisons below could match one broken state with another.
  ASSERT_NE(before.find("login=ok"), std::string::npos) << before;

  const std::string op = "'" + opuser + "'@'localhost'", mine = "'" + myuser + "'@'localhost'";
  // The payload leaves out the row id; the loop adds it under the key that belongs to the table.
  struct Case {
    std::string table, id;
    json payload;
    std::string want;    // the error, "" for success
    std::string status;  // the row's status afterwards
  };
  // The order matters, because the cases share rows. set_password through the agent's user row
  // expects "active", so it runs before the refused delete that turns that row to "delete_failed".
  // The two deletes that succeed come last, since they change the "failed" rows on which the
  // earlier cases rely.
  const Case cases[] = {
      {"site_database_grants",
       GrantRow(opdb_id, myuser_id),
       {{"action", "assign_user"}, {"database", opdb}, {"username", myuser}},
       "database " + opdb + " was not created by this agent (its row is failed); nothing granted",
       "failed"},
      {"site_database_grants",
       GrantRow(mydb_id, opuser_id),
       {{"action", "assign_user"}, {"database", mydb}, {"username", opuser}},
       "MySQL user " + op + " was not created by this agent (its row is failed); nothing granted",
       "failed"},
      {"site_database_grants",
       GrantRow(mydb_id, myuser_id),
       {{"action", "assign_user"}, {"database", opdb}, {"username", myuser}},
       "database " + opdb + " was not created by this agent (its row names database " + mydb +
           "); nothing granted",
       "failed"},
      {"site_database_grants",
       GrantRow(other_id, myuser_id),
       {{"action", "assign_user"}, {"database", other_db}, {"username", myuser}},
       "grant on database " + other_db + " to MySQL user " + mine +
           ": the database, the user and the grant belong to different sites; nothing granted",
       "failed"},
      {"site_database_users",
       opuser_id,
       {{"action", "set_password"}, {"username", opuser}, {"password", "stolen"}},
       "MySQL user " + op +
           " was not created by this agent (its row is failed); password not "
           "changed",
       "failed"},
      {"site_database_users",
       myuser_id,
       {{"action", "set_password"}, {"username", opuser}, {"password", "stolen"}},
       "MySQL user " + op + " was not created by this agent (its row names MySQL user " + mine +
           "); password not changed",
       "active"},
      {"site_database_users",
       myuser_id,
       {{"action", "delete_user"}, {"username", opuser}},
       "MySQL user " + op + " was not created by this agent (its row names MySQL user " + mine +
           "); not dropped",
       "delete_failed"},
      {"site_databases",
       mydb_id,
       {{"action", "delete_database"}, {"name", opdb}},
       "database " + opdb + " was not created by this agent (its row names database " + mydb +
           "); not dropped",
       "delete_failed"},
      // A failure on the operator's row never makes it read "delete_failed".
      {"site_databases",
       opdb_id,
       {{"action", "delete_database"}, {"name", "mysql"}},
       "reserved MySQL name: mysql",
       "failed"},
      // Deleting the rows whose create failed forgets them, and only them.
      {"site_databases", opdb_id, {{"action", "delete_database"}, {"name", opdb}}, "", "deleted"},
      {"site_database_users",
       opuser_id,
       {{"action", "delete_user"}, {"username", opuser}},
       "",
       "deleted"},
  };
  for (const auto& c : cases) {
    json p = c.payload;
    p[c.table == "site_databases"        ? "database_id"
      : c.table == "site_database_users" ? "user_id"
                                         : "grant_id"] = c.id;
    // The second delivery finds the row as the first one left it, and must give the same error and
    // the same status.
    for (int delivery = 1; delivery <= 2; ++delivery) {
      auto st = Run(p);
      EXPECT_EQ(st ? "" : st.error().Message(), c.want) << p.dump() << " #" << delivery;
      auto row = Row(c.table, c.id);
      // Keeps the part before the first " |": "failed | database ..." is compared as "failed". The
      // message itself was checked on the returned error.
      EXPECT_EQ(row.substr(0, row.find(" |")), c.status) << p.dump() << " #" << delivery;
      // Compared after every delivery, so a change is pinned to the payload that caused it.
      EXPECT_EQ(server_side(), before) << p.dump() << " #" << delivery;
    }
  }
  // The agent's own objects were left alone by the refusals as well.
  EXPECT_TRUE(SchemaExists(mydb));
  EXPECT_EQ(Login(myuser, "m"), "ok");
}

// A row whose create never succeeded records nothing of the agent's on the
// server: its delete marks it (and its grants) deleted without opening a
// connection, whatever exists there under its name.
TEST_F(DatabaseActionsTest, DeletingANeverCreatedRowLeavesTheServerAlone) {
  // Both objects are made by root under the names the rows carry, so a delete that went by name
  // alone would hit them.
  const std::string opdb = Db("pdb"), opuser = User("puser");
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE DATABASE `" + opdb + "`"));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + opuser + "'@'localhost' IDENTIFIED BY 'keep'"));
  const std::string db_id = DatabaseRow(opdb), user_id = UserRow(opuser);
  const std::string grant_id = GrantRow(db_id, user_id);
  // The user row stays "pending" and the database row becomes "failed", so both statuses of a
  // create that never succeeded are covered.
  ASSERT_TRUE(pool().Exec(ctx_, "UPDATE site_databases SET status = 'failed' WHERE id = $1",
                          {db::Text(db_id)}));

  // This configuration file does not exist, so an action that tried to reach MariaDB would fail.
  // Success below shows that no connection was needed.
  DatabaseActionsHandler offline(pool(), "/nonexistent/mysql.json");
  ASSERT_TRUE(
      Run({{"action", "delete_user"}, {"user_id", user_id}, {"username", opuser}}, &offline));
  EXPECT_EQ(Row("site_database_users", user_id), "deleted | -");
  // The grant was closed by delete_user, with no event of its own.
  EXPECT_EQ(Row("site_database_grants", grant_id), "deleted | -");
  ASSERT_TRUE(
      Run({{"action", "delete_database"}, {"database_id", db_id}, {"name", opdb}}, &offline));
  EXPECT_EQ(Row("site_databases", db_id), "deleted | -");
  // Marking the row deleted has to set the time as well, just as a delete on the server would.
  auto stamped = pool().Query(
      ctx_, "SELECT deleted_at IS NOT NULL FROM site_databases WHERE id = $1", {db::Text(db_id)});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->Get(0, 0), "t");
  // The 26 characters are exactly "delete_database | success ", the action and its result.
  EXPECT_EQ(Audit("database_id", db_id).back().substr(0, 26), "delete_database | success ");
  EXPECT_TRUE(SchemaExists(opdb));
  EXPECT_EQ(Login(opuser, "keep"), "ok");

  // An action that needs the server and cannot reach it leaves a row that
  // records the agent's object recording it.
  const std::string user = User("reach"), id = UserRow(user);
  // Goes through the normal handler, so the account exists and its row is "active" before the
  // offline one is tried.
  ASSERT_TRUE(
      Run({{"action", "create_user"}, {"user_id", id}, {"username", user}, {"password", "pw"}}));
  auto st =
      Run({{"action", "set_password"}, {"user_id", id}, {"username", user}, {"password", "n"}},
          &offline);
  ASSERT_FALSE(st);
  // The failure is written to the row but its status stays "active": the account still exists with
  // its old password, and later actions depend on that status.
  EXPECT_EQ(Row("site_database_users", id), "active | " + st.error().Message());
  EXPECT_EQ(Login(user, "pw"), "ok");
}

// The same event delivered again converges on the first one's outcome; a
// create delivered after its row's delete creates nothing.
TEST_F(DatabaseActionsTest, ReplaysConverge) {
  const std::string name = Db("again"), user = User("again");
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  const json create_db = {{"action", "create_database"}, {"database_id", db_id}, {"name", name}};
  const json delete_db = {{"action", "delete_database"}, {"database_id", db_id}, {"name", name}};
  ASSERT_TRUE(Run(create_db));
  ASSERT_TRUE(Run(delete_db));
  // Read as text so that two readings can be compared to the full precision of the column.
  auto deleted_at = [&] {
    auto rows = pool().Query(ctx_, "SELECT deleted_at::text FROM site_databases WHERE id = $1",
                             {db::Text(db_id)});
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "<none>";
  };
  const std::string first = deleted_at();
  ASSERT_TRUE(Run(delete_db));
  // The repeated delete must not move the time: the row keeps the moment of the first one.
  EXPECT_EQ(deleted_at(), first);
  // A create arriving late, after the delete. Carrying it out would leave a database behind a row
  // that says it is gone.
  auto st = Run(create_db);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "database " + name + ": its row is deleted; not created");
  EXPECT_FALSE(SchemaExists(name));
  // The refusal is noted as the row's error while the status stays "deleted", so it doesn't come
  // back to life as "failed".
  EXPECT_EQ(Row("site_databases", db_id), "deleted | " + st.error().Message());

  // A delete that failed is tried again on the agent's own account.
  ASSERT_TRUE(Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "p"}}));
  // Sets the status by hand, since the account itself is fine; this is how a row looks after a
  // drop that failed.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE site_database_users SET status = 'delete_failed' WHERE id = $1",
                          {db::Text(user_id)}));
  ASSERT_TRUE(Run({{"action", "delete_user"}, {"user_id", user_id}, {"username", user}}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'"), "0");
  // The account is gone by now, so a set_password that created what it couldn't find would bring
  // it back. The count below rules that out.
  st = Run(
      {{"action", "set_password"}, {"user_id", user_id}, {"username", user}, {"password", "q"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "MySQL user '" + user +
                                      "'@'localhost' was not created by this agent (its row is "
                                      "deleted); password not changed");
  EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'"), "0");
  // Seven characters are enough to tell "deleted" from "delete_failed", whose seventh is an
  // underscore.
  EXPECT_EQ(Row("site_database_users", user_id).substr(0, 7), "deleted");
}

// A delivery that died after its CREATE and before the row said so leaves
// the object and a row still "pending": the next delivery of the same
// create finds the object by its mark and takes it as its own. An object
// without that mark stays someone else's.
TEST_F(DatabaseActionsTest, CreatesInterruptedBeforeTheirOutcomeConverge) {
  const std::string name = Db("crash"), user = User("crash");
  const std::string db_id = DatabaseRow(name), user_id = UserRow(user);
  const json create_db = {{"action", "create_database"}, {"database_id", db_id}, {"name", name}};
  const json create_user = {
      {"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "pw1"}};
  ASSERT_TRUE(Run(create_db));
  ASSERT_TRUE(Run(create_user));
  // The mark is the database's comment, "tarnhold:" plus the row's id. It ties the database to
  // this one row, which a name alone could not do.
  EXPECT_EQ(One("SELECT SCHEMA_COMMENT FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                name + "'"),
            "tarnhold:" + db_id);
  // Puts the row back to "pending" while the object stays, the same state as after a process that
  // died between the two writes. The assertion inside leaves just the lambda, not the test.
  auto lost_outcome = [&](const std::string& table, const std::string& id) {
    ASSERT_TRUE(pool().Exec(ctx_, "UPDATE " + table + " SET status = 'pending' WHERE id = $1",
                            {db::Text(id)}));
  };
  lost_outcome("site_databases", db_id);
  lost_outcome("site_database_users", user_id);

  // Captures from here on, so the line looked for below can't come from the first create.
  testing::LogCapture logs;
  auto st = Run(create_db);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Row("site_databases", db_id), "active | -");
  // The status would also be "active" after a drop and a new create; this line shows that the
  // existing database was recognised.
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr(
                                "[DATABASE] already created | action=create_database")));
  st = Run(create_user);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Row("site_database_users", user_id), "active | -");
  EXPECT_EQ(Login(user, "pw1"), "ok");

  // Delivered once more after the outcome is in: still one of each.
  ASSERT_TRUE(Run(create_db));
  ASSERT_TRUE(Run(create_user));
  // The count rules out a second object, where the successful status alone would not.
  EXPECT_EQ(
      One("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'"),
      "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'"), "1");

  // Another password is another create: the account is not taken.
  lost_outcome("site_database_users", user_id);
  // The row is "pending" again and the name matches, but the password differs from the account's,
  // so the account isn't recognised as the result of this create.
  st = Run(
      {{"action", "create_user"}, {"user_id", user_id}, {"username", user}, {"password", "pw2"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(Row("site_database_users", user_id).substr(0, 6), "failed");
  // The refused create must not have set its own password on the account.
  EXPECT_EQ(Login(user, "pw1"), "ok");
}

// PostgreSQL or MariaDB out of reach: the handler asks for another
// delivery and records nothing, not even a failure it could not write.
TEST_F(DatabaseActionsTest, UnreachableServersAskForAnotherDelivery) {
  const std::string name = Db("away");
  const std::string id = DatabaseRow(name);
  const std::filesystem::path cfg =
      std::filesystem::temp_directory_path() / ("tarnhold-away-" + tag_ + ".json");
  // The file can be read and names a socket that doesn't exist, so the failure comes from
  // connecting. That differs from the missing file in an earlier test, whose error was written to
  // the row.
  std::ofstream(cfg) << R"({"socket": "/nonexistent/mysqld.sock", "admin_password": "x"})";
  DatabaseActionsHandler no_mysql(pool(), cfg.string());
  auto st = Run({{"action", "create_database"}, {"database_id", id}, {"name", name}}, &no_mysql);
  std::filesystem::remove(cfg);
  ASSERT_FALSE(st);
  // The marker that asks for another delivery. Any other error would count as the action's final
  // outcome.
  EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  // Still untouched: "failed" here would tell the panel of an outcome while another attempt is
  // due.
  EXPECT_EQ(Row("site_databases", id), "pending | -");
  EXPECT_TRUE(Audit("database_id", id).empty());

  // The pool is created without connecting, so this succeeds although nothing is expected to
  // listen on port 1. The two-second limit keeps each later attempt short.
  auto dead = db::Pool::Create("postgresql://postgres@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(dead) << dead.error().Message();
  DatabaseActionsHandler no_pg(**dead, ConfigPath());
  testing::LogCapture logs;
  // The first payload is valid and can't read its row. The second has a bad name, whose refusal
  // would normally be final, but it can't be written down, so it too has to be delivered again.
  for (const json& p :
       {json{{"action", "create_database"}, {"database_id", id}, {"name", name}},
        json{{"action", "create_database"}, {"database_id", id}, {"name", "a-b"}}}) {
    SCOPED_TRACE(p.dump());
    st = Run(p, &no_pg);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  }
  // MariaDB was reachable through this handler; without the row to record it, the create must not
  // run there.
  EXPECT_FALSE(SchemaExists(name));
  // The failure of the bad name could not be recorded: each lost write is
  // an error line naming its row.
  const auto lines = logs.Lines();
  // Row and audit log are written separately, so each loses its write and logs its own line with
  // the row id needed to find it.
  for (const char* table : {"site_databases", "site_database_audit_logs"}) {
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                           std::string("[ERROR] outcome write failed | table=") + table +
                           " | database_id=" + id + " | action=create_database | error=")));
  }

  // Once both are back, the same event completes.
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", id}, {"name", name}}));
  EXPECT_EQ(Row("site_databases", id), "active | -");
}

// A huge name is refused with a bounded excerpt in the error, the row and
// any log line.
TEST_F(DatabaseActionsTest, HugeNamesAreCutInErrorsAndLogs) {
  // 2 << 20 is 2,097,152 bytes, the number the error must quote in place of the whole name.
  const std::string huge(2 << 20, 'n');
  // The row carries a short name of its own, as the huge one belongs in the payload only.
  const std::string id = DatabaseRow("row_" + tag_);
  testing::LogCapture logs;
  auto st = Run({{"action", "create_database"}, {"database_id", id}, {"name", huge}});
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Message().size(), 512u);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("(2097152 bytes)"));
  // Row and returned error hold the same shortened text, so the limit of 512 bytes applies to
  // both.
  EXPECT_EQ(Row("site_databases", id), "failed | " + st.error().Message());
  for (const auto& l : logs.Lines()) EXPECT_LE(l.size(), 2048u) << l.substr(0, 200);
}

// A create and a delete of one fresh row at the same moment: whichever
// wins, the row ends deleted and nothing is left on the server.
TEST_F(DatabaseActionsTest, CreateRacingDeleteLeavesNoOrphan) {
  // Which thread gets there first is up to the scheduler, so several rounds raise the chance of
  // seeing both orders.
  for (int round = 0; round < 12; ++round) {
    // Made on the main thread before the others start, because Db adds to a vector without a lock.
    const std::string name = Db("race" + std::to_string(round)), id = DatabaseRow(name);
    // One variable per thread, read after both joins, so they need no lock.
    Status created = Ok(), deleted = Ok();
    std::thread creator([&] {
      created = Run({{"action", "create_database"}, {"database_id", id}, {"name", name}});
    });
    std::thread deleter([&] {
      deleted = Run({{"action", "delete_database"}, {"database_id", id}, {"name", name}});
    });
    creator.join();
    deleter.join();
    // Only the delete has to succeed. The create may win and succeed, or come second and be
    // refused because its row is deleted, so its result appears just in the failure message.
    EXPECT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(Row("site_databases", id).substr(0, 7), "deleted") << round;
    // This is the orphan check: a row that reads "deleted" together with a database that still
    // exists would leave nothing able to drop it.
    EXPECT_FALSE(SchemaExists(name))
        << round << " create: " << (created ? "ok" : created.error().Message());
  }
}

// Bad input: the message (or MariaDB's error), the failure status, one
// audit row, and nothing changed on the server.
TEST_F(DatabaseActionsTest, RefusedInputChangesNothing) {
  // One character more than the 64 that MySQL allows in a name.
  const std::string n65(65, 'n');
  struct Case {
    json payload;  // the row id is added by kind
    std::string want;
  };
  const std::string existing = User("exists"), d = Db("d");
  // An account that exists, so the set_password case with a bad host has something it could have
  // changed.
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + existing + "'@'localhost' IDENTIFIED BY 'keep'"));
  // Some cases show how input is read before it is refused. The number 1000000 becomes the text
  // 1e+06, whose plus sign is not allowed; MYSQL is matched without regard to case but quoted as
  // sent; a password of blanks counts as missing; the privilege list is put in upper case.
  const Case cases[] = {
      {{{"action", "create_database"}, {"name", n65}}, "invalid MySQL identifier: " + n65},
      {{{"action", "create_database"}, {"name", "x; DROP DATABASE mysql"}},
       "invalid MySQL identifier: x; DROP DATABASE mysql"},
      {{{"action", "create_database"}, {"name", 1000000}}, "invalid MySQL identifier: 1e+06"},
      {{{"action", "create_database"}, {"name", d}, {"collation", "nope_ci"}},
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
  };
  // Counts across the whole server, so anything else creating or dropping objects on it during
  // this test would upset the comparison.
  const std::string before = One("SELECT COUNT(*) FROM information_schema.SCHEMATA") + "/" +
                             One("SELECT COUNT(*) FROM mysql.user") + "/" +
                             One("SELECT COUNT(*) FROM mysql.db");
  for (const auto& c : cases) {
    json p = c.payload;
    const std::string action = p["action"];
    // The rows are fresh: nothing of the agent's is recorded in them, so a
    // failed delete reads "failed" as well (never "delete_failed").
    std::string table, column, failed = "failed";
    // create_database and delete_database contain "database" and use that table. assign_user has
    // to be told apart by its full name, as the remaining actions work on user rows.
    if (action.find("database") != std::string::npos) {
      table = "site_databases", column = "database_id";
    } else if (action == "assign_user") {
      table = "site_database_grants", column = "grant_id";
    } else {
      table = "site_database_users", column = "user_id";
    }
    // Rows name the payload's object, so a create gets as far as the server.
    std::string id;
    const std::string row_name = "row_" + NewUUID().substr(0, 8);
    // The case with the unknown collation gets a row with its own name d, so it passes the row
    // check and MariaDB itself refuses it. The others are stopped by their input, so any row name
    // will do.
    if (table == "site_databases") id = DatabaseRow(p.value("name", json()) == d ? d : row_name);
    if (table == "site_database_users") id = UserRow(row_name);
    if (table == "site_database_grants") {
      // A grant row needs a database row and a user row to point at; both are made for this case
      // alone.
      id = GrantRow(DatabaseRow("g_" + NewUUID().substr(0, 8)),
                    UserRow("g_" + NewUUID().substr(0, 8)));
    }
    p[column] = id;
    auto st = Run(p);
    ASSERT_FALSE(st) << p.dump();
    EXPECT_EQ(st.error().Message(), c.want) << p.dump();
    // The error returned to the caller and the one the panel reads must be the same text.
    EXPECT_EQ(Row(table, id), failed + " | " + c.want);
    auto audit = Audit(column, id);
    // Exactly one: a refusal is recorded once, neither dropped nor written again on the way out.
    ASSERT_EQ(audit.size(), 1u) << p.dump();
    EXPECT_NE(audit[0].find(action + " | failed | "), std::string::npos) << audit[0];
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM information_schema.SCHEMATA") + "/" +
                One("SELECT COUNT(*) FROM mysql.user") + "/" + One("SELECT COUNT(*) FROM mysql.db"),
            before);
  EXPECT_EQ(Login(existing, "keep"), "ok");

  // Too long for the audit columns: cut, not lost.
  const std::string id = DatabaseRow("row_" + tag_);
  // The name has 65 characters and the audit column takes 64. The row must be written with a
  // shortened name, not lost to a column error.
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
  // Without a known action there is no telling which table the id belongs to, so nothing is
  // recorded.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported database action: truncate_all");
  // The one row is from the delete just above; the unknown action added none.
  EXPECT_EQ(Audit("database_id", id).size(), 1u);
}

// Without its row a create would leave an object that nothing records as
// the agent's, and that no later action could drop.
TEST_F(DatabaseActionsTest, CreateWithoutItsRowChangesNothing) {
  const std::string name = Db("noid");
  // An id that is missing and an id that matches no row must end the same way, with the same
  // message and no database.
  for (const std::string& id : {std::string(), NewUUID()}) {
    auto st = Run({{"action", "create_database"}, {"database_id", id}, {"name", name}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "database " + name + ": no such row; not created");
    EXPECT_FALSE(SchemaExists(name));
  }
}

// A statement that holds the action past its deadline is killed on the
// server and recorded as failed on a budget of its own; the row keeps
// recording the database as the agent's, so another try drops it.
TEST_F(DatabaseActionsTest, TimedOutDeleteIsAbandonedAndCanBeRetried) {
  const std::string name = Db("locked");
  const std::string id = DatabaseRow(name);
  ASSERT_TRUE(Run({{"action", "create_database"}, {"database_id", id}, {"name", name}}));
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE TABLE `" + name + "`.t (i INT) ENGINE=InnoDB"));
  // A connection of its own, because the transaction has to stay open while other statements run
  // elsewhere.
  auto holder = testing::MySQLRoot();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Exec(ctx_, "START TRANSACTION"));
  // Reading the table inside an open transaction takes a metadata lock that lasts until the
  // commit, and DROP DATABASE has to wait for it.
  ASSERT_TRUE(holder->Exec(ctx_, "SELECT * FROM `" + name + "`.t"));

  // Explicit limits of 1500 ms and 10 s, so the blocked drop gives up long before the test's own
  // 60 seconds are over.
  DatabaseActionsHandler quick(pool(), ConfigPath(), 1500ms, 10s);
  auto st = Run({{"action", "delete_database"}, {"database_id", id}, {"name", name}}, &quick);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // "delete_failed" and not "failed": the row still says that the agent owns the database, which
  // the retry below relies on.
  EXPECT_EQ(Row("site_databases", id), "delete_failed | context deadline exceeded");
  // One row for the create and one for the timed-out delete, so the failure was recorded although
  // the action's deadline had passed.
  EXPECT_EQ(Audit("database_id", id).size(), 2u);

  // Releases the lock. Had the server kept the abandoned DROP waiting, it would go ahead now and
  // the next check would find the database gone.
  ASSERT_TRUE(holder->Exec(ctx_, "COMMIT"));
  std::this_thread::sleep_for(200ms);  // a surviving DROP would run now
  EXPECT_TRUE(SchemaExists(name));

  ASSERT_TRUE(Run({{"action", "delete_database"}, {"database_id", id}, {"name", name}}));
  EXPECT_FALSE(SchemaExists(name));
  // The status moves on, but the message of the earlier timeout stays in the row: a successful
  // delete does not clear it.
  EXPECT_EQ(Row("site_databases", id), "deleted | context deadline exceeded");
}

// A NUL inside a password is kept whole (the statement goes with its
// length), never cut short into an error that quotes the rest.
TEST_F(DatabaseActionsTest, PasswordWithNulIsKeptWhole) {
  const std::string user = User("nul");
  const std::string user_id = UserRow(user);
  // The length is given because a plain C string would end at the NUL. The seven bytes are a, b,
  // NUL, c, d, a quote and a backslash.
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
  // Had the password been cut at the NUL, the stored hash would be that of "ab".
  EXPECT_EQ(One("SELECT authentication_string = PASSWORD('ab') FROM mysql.user WHERE User = '" +
                user + "'"),
            "0");
}

}  // namespace
}  // namespace tarnhold::databases
