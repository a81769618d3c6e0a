#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "databases/database_actions.h"
#include "databases/mysql_admin.h"

namespace tarnhold::databases {
namespace {

using json = nlohmann::json;

TEST(MySQLAdminConfigTest, DefaultsAndTrimming) {
  auto cfg = ParseMySQLAdminConfig("/p", R"({"admin_password": "  ", "future_key": [1]})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Host, "127.0.0.1");
  EXPECT_EQ(cfg->Port, 3306);
  EXPECT_EQ(cfg->Socket, "");
  EXPECT_EQ(cfg->AdminUser, "tarnhold_admin");
  EXPECT_EQ(cfg->AdminPassword, "  ");  // blanks count as a password
  EXPECT_EQ(cfg->AdminHost, "localhost");
  EXPECT_EQ(cfg->RootUser, "root");
  EXPECT_EQ(cfg->RootHost, "localhost");
  EXPECT_FALSE(cfg->BootstrapRoot);
  MySQLTarget t = cfg->adminDSN();
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, 3306);
  EXPECT_EQ(t.user, "tarnhold_admin");

  cfg = ParseMySQLAdminConfig("/p", R"({"host": " db.local ", "port": 0, "socket": " /s ",
      "admin_user": " adm ", "admin_password": " pw ", "root_user": " ", "root_password": " r ",
      "bootstrap_root": true})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Host, "db.local");
  EXPECT_EQ(cfg->Port, 3306);
  EXPECT_EQ(cfg->Socket, " /s ");  // used as written
  EXPECT_EQ(cfg->AdminUser, "adm");
  EXPECT_EQ(cfg->AdminPassword, " pw ");
  EXPECT_EQ(cfg->RootUser, "root");
  EXPECT_EQ(cfg->RootPassword, " r ");
  EXPECT_TRUE(cfg->BootstrapRoot);
}

TEST(MySQLAdminConfigTest, BadFilesNameTheFaultButNeverTheText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"admin_password": "x", "port": "3306"})",
       "parse mysql config /p: \"port\": expected an integer, got string"},
      {"{\"admin_password\": \"se\tcret\"}",
       "parse mysql config /p: invalid JSON at line 1, column 23"},
      {"{\"admin_password\": \"secret\",\n oops}",
       "parse mysql config /p: invalid JSON at line 2, column 2"},
      {"not json secret", "parse mysql config /p: invalid JSON at line 1, column 2"},
      {R"(["secret"])", "parse mysql config /p: expected a JSON object, got array"},
      {R"({"admin_password": 5})",
       "parse mysql config /p: \"admin_password\": expected a string, got number"},
      {R"({"admin_password": "x", "bootstrap_root": "yes"})",
       "parse mysql config /p: \"bootstrap_root\": expected true or false, got string"},
      {R"({"admin_password": "x", "port": 70000})",
       "parse mysql config /p: \"port\": 70000 is not a TCP port"},
      {R"({"admin_user": "a"})", "mysql admin_password is required in /p"},
      {"null", "mysql admin_password is required in /p"},
  };
  for (const auto& c : cases) {
    auto cfg = ParseMySQLAdminConfig("/p", c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Message(), c.want) << c.text;
    EXPECT_EQ(cfg.error().Message().find("ecret"), std::string::npos);
  }
}

TEST(MySQLAdminConfigTest, MissingFileNamesThePath) {
  auto cfg = loadMySQLAdminConfig("/nonexistent/mysql.json");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "read mysql config /nonexistent/mysql.json: open /nonexistent/mysql.json: No such "
            "file or directory");
}

TEST(DatabaseValuesTest, ReadingAndPrivileges) {
  json p = {{"n", 1000000.0}, {"f", 1.5}, {"b", true}, {"s", "  x  "}, {"z", nullptr}};
  EXPECT_EQ(dbStringValue(p, "n"), "1e+06");
  EXPECT_EQ(dbStringValue(p, "f"), "1.5");
  EXPECT_EQ(dbStringValue(p, "b"), "true");
  EXPECT_EQ(dbStringValue(p, "s"), "x");
  EXPECT_EQ(dbStringValue(p, "z"), "");
  EXPECT_EQ(dbStringValue(p, "absent"), "");

  struct Case {
    json value;
    const char* want;
  };
  const Case cases[] = {
      {json(), "ALL PRIVILEGES"},
      {json("  "), "ALL PRIVILEGES"},
      {json::array(), "ALL PRIVILEGES"},
      {json(5.0), "ALL PRIVILEGES"},
      {json::object({{"a", 1}}), "ALL PRIVILEGES"},
      {json(" select, insert "), "SELECT, INSERT"},
      {json::array({" select", "insert ", "", nullptr}), "SELECT, INSERT, , "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePrivileges(c.value), c.want) << c.value.dump();
}

TEST(DatabaseValuesTest, Escaping) {
  EXPECT_EQ(escapeLiteral(R"(a'b\c)"), R"(a''b\\c)");
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  EXPECT_EQ(QuoteGrantDatabase("ab_c%d"), R"(`ab\_c\%d`)");
  EXPECT_EQ(ScrubSecrets(R"(near 'p''w\\x' and p'w\x)", {R"(p'w\x)"}),
            "near '[REDACTED]' and [REDACTED]");
  EXPECT_EQ(ScrubSecrets("no secret here", {""}), "no secret here");
}

// What each payload plans, or the error of its first failing check.
TEST(PlanStatementTest, StatementsAndValidationOrder) {
  const ReservedAccounts reserved{"tarnhold_admin", "root"};
  struct Case {
    json payload;
    const char* want;  // the statement, or "error: <message>"
  };
  const std::string n65(65, 'n');
  const Case cases[] = {
      {{{"action", "create_database"}, {"name", "shop_1"}},
       "CREATE DATABASE `shop_1` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"},
      // The row's mark, by which a second delivery of this create knows the database.
      {{{"action", "create_database"},
        {"name", "shop_1"},
        {"database_id", "6f1c3a52-8a0e-4a5f-9d2b-0c7e4b1a9e11"}},
       "CREATE DATABASE `shop_1` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci "
       "COMMENT 'tarnhold:6f1c3a52-8a0e-4a5f-9d2b-0c7e4b1a9e11'"},
      {{{"action", " create_database "},
        {"name", "s"},
        {"charset", "latin1 "},
        {"collation", "latin1_bin"}},
       "CREATE DATABASE `s` CHARACTER SET latin1 COLLATE latin1_bin"},
      {{{"action", "create_database"}, {"name", n65}}, nullptr},
      {{{"action", "create_database"}, {"name", "a-b"}}, "error: invalid MySQL identifier: a-b"},
      {{{"action", "create_database"}, {"name", "a.b"}}, "error: invalid MySQL identifier: a.b"},
      {{{"action", "create_database"}, {"name", "a`b"}}, "error: invalid MySQL identifier: a`b"},
      {{{"action", "create_database"}, {"name", "shop; DROP DATABASE x"}},
       "error: invalid MySQL identifier: shop; DROP DATABASE x"},
      {{{"action", "create_database"}, {"name", "café"}}, "error: invalid MySQL identifier: café"},
      {{{"action", "create_database"}}, "error: invalid MySQL identifier: "},
      {{{"action", "create_database"}, {"name", 1000000.0}},
       "error: invalid MySQL identifier: 1e+06"},
      {{{"action", "create_database"}, {"name", "s"}, {"charset", "utf8;"}},
       "error: invalid MySQL identifier: utf8;"},
      {{{"action", "create_database"}, {"name", "Performance_Schema"}},
       "error: reserved MySQL name: Performance_Schema"},
      {{{"action", "delete_database"}, {"name", "MySQL"}}, "error: reserved MySQL name: MySQL"},
      {{{"action", "delete_database"}, {"name", "shop_1"}}, "DROP DATABASE IF EXISTS `shop_1`"},
      {{{"action", "create_user"}, {"username", "u1"}, {"password", R"(p'w\x)"}},
       R"(CREATE USER 'u1'@'localhost' IDENTIFIED BY 'p''w\\x')"},
      {{{"action", "create_user"}, {"username", "u1"}, {"host", "10.0.0.%"}, {"password", "p"}},
       "CREATE USER 'u1'@'10.0.0.%' IDENTIFIED BY 'p'"},
      {{{"action", "create_user"}, {"username", "u1"}, {"host", "a'b"}, {"password", "p"}},
       "error: invalid database user host"},
      {{{"action", "create_user"}, {"username", "u1"}, {"host", "a\"b"}, {"password", "p"}},
       "error: invalid database user host"},
      {{{"action", "set_password"}, {"username", "u1"}, {"host", "a\\b"}, {"password", "p"}},
       "error: invalid database user host"},
      {{{"action", "set_password"}, {"username", "u1"}, {"password", "   "}},
       "error: password is required"},
      {{{"action", "set_password"}, {"username", "u-1"}, {"host", "'"}},
       "error: invalid MySQL identifier: u-1"},
      {{{"action", "set_password"}, {"username", "u1"}, {"password", "ü p"}},
       "ALTER USER 'u1'@'localhost' IDENTIFIED BY 'ü p'"},
      {{{"action", "set_password"}, {"username", "root"}, {"password", "p"}},
       "error: reserved MySQL name: root"},
      {{{"action", "create_user"}, {"username", "tarnhold_admin"}, {"password", "p"}},
       "error: reserved MySQL name: tarnhold_admin"},
      {{{"action", "delete_user"}, {"username", "u1"}, {"host", "a'b"}},
       "DROP USER IF EXISTS 'u1'@'a''b'"},
      {{{"action", "delete_user"}, {"username", "mysql"}}, "error: reserved MySQL name: mysql"},
      {{{"action", "assign_user"}, {"database", "ab_cd"}, {"username", "u1"}},
       R"(GRANT ALL PRIVILEGES ON `ab\_cd`.* TO 'u1'@'localhost')"},
      {{{"action", "assign_user"},
        {"database", "d"},
        {"username", "u1"},
        {"privileges", {"select", "insert"}}},
       "GRANT SELECT, INSERT ON `d`.* TO 'u1'@'localhost'"},
      {{{"action", "assign_user"},
        {"database", "d"},
        {"username", "u1"},
        {"privileges", "select; drop"}},
       "error: invalid MySQL privilege list: SELECT; DROP"},
      {{{"action", "assign_user"}, {"database", "d-1"}, {"username", "u-1"}, {"privileges", ";"}},
       "error: invalid MySQL identifier: d-1"},
      {{{"action", "assign_user"},
        {"database", "d"},
        {"username", "u1"},
        {"privileges", {"select", ""}}},
       "GRANT SELECT,  ON `d`.* TO 'u1'@'localhost'"},
      {{{"action", "assign_user"}, {"database", "SYS"}, {"username", "u1"}},
       "error: reserved MySQL name: SYS"},
      {{{"action", "drop_everything"}}, "error: unsupported database action: drop_everything"},
  };
  for (const auto& c : cases) {
    auto plan = planStatement(c.payload, reserved, false);
    std::string got = plan ? plan->sql : "error: " + plan.error().Message();
    if (c.want == nullptr) {
      EXPECT_EQ(got, "error: invalid MySQL identifier: " + n65);
    } else {
      EXPECT_EQ(got, c.want) << c.payload.dump();
    }
  }
  auto adopt = planStatement({{"action", "create_user"}, {"username", "u"}, {"password", "p"}},
                             reserved, true);
  ASSERT_TRUE(adopt);
  EXPECT_EQ(adopt->sql, "CREATE USER IF NOT EXISTS 'u'@'localhost' IDENTIFIED BY 'p'");
  EXPECT_EQ(adopt->secrets, std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace tarnhold::databases
