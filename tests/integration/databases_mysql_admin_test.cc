// The administrative MySQL connection against the private MariaDB of
// scripts/services.sh (TARNHOLD_TEST_MYSQL_*).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "databases/mysql_admin.h"
#include "support/env.h"
#include "support/mysql_support.h"

namespace tarnhold::databases {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::HaveMySQL;
using testing::MySQLRoot;

class MySQLAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveMySQL()) GTEST_SKIP() << "TARNHOLD_TEST_MYSQL_SOCKET not set (scripts/services.sh)";
    root_ = MySQLRoot();
    ASSERT_TRUE(root_);
    path_ = std::filesystem::temp_directory_path() / ("tarnhold-mysql-" + NewUUID() + ".json");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    for (const auto& u : dropUsers_) {
      (void)root_->Exec(ctx_, "DROP USER IF EXISTS " + u);
    }
  }

  // Writes the credentials file at path_.
  void WriteConfig(const json& cfg) { std::ofstream(path_) << cfg.dump(); }
  json Base(const std::string& admin) {
    dropUsers_.push_back("'" + escapeLiteral(admin) + "'@'localhost'");
    return {{"socket", testing::EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "")},
            {"admin_user", admin},
            {"admin_password", "adm pw'\\1"},
            {"root_password", testing::EnvOr("TARNHOLD_TEST_MYSQL_ROOT_PASSWORD", "")},
            {"bootstrap_root", true}};
  }
  std::string CurrentUser(MySQLConn& c) {
    auto rows = c.Query(ctx_, "SELECT CURRENT_USER()");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : "";
  }

  Context ctx_ = Context::Background().WithTimeout(30s);
  std::unique_ptr<MySQLConn> root_;
  std::filesystem::path path_;
  std::vector<std::string> dropUsers_;
};

TEST_F(MySQLAdminTest, BootstrapCreatesTheAdminWithItsGrants) {
  const std::string admin = "adm_q'" + NewUUID().substr(0, 8);
  WriteConfig(Base(admin));
  auto conn = openMySQLAdmin(ctx_, path_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(CurrentUser(**conn), admin + "@localhost");

  auto grants = root_->Query(ctx_, "SHOW GRANTS FOR '" + escapeLiteral(admin) + "'@'localhost'");
  ASSERT_TRUE(grants) << grants.error().Message();
  ASSERT_FALSE(grants->empty());
  std::string global = *(*grants)[0][0];
  EXPECT_NE(global.find("ON *.*"), std::string::npos) << global;
  EXPECT_NE(global.find("WITH GRANT OPTION"), std::string::npos) << global;
  for (const char* p : {"CREATE USER", "RELOAD", "DELETE HISTORY", "CREATE ROUTINE", "TRIGGER"}) {
    EXPECT_NE(global.find(p), std::string::npos) << p << " missing: " << global;
  }
  EXPECT_EQ(global.find("SUPER"), std::string::npos) << global;

  // The admin can hand out everything a site's database may get.
  const std::string db = "boot_" + NewUUID().substr(0, 8);
  ASSERT_TRUE((*conn)->Exec(ctx_, "CREATE DATABASE `" + db + "`"));
  ASSERT_TRUE((*conn)->Exec(ctx_, "CREATE USER 'g_" + db + "'@'localhost' IDENTIFIED BY 'x'"));
  dropUsers_.push_back("'g_" + db + "'@'localhost'");
  auto st =
      (*conn)->Exec(ctx_, "GRANT ALL PRIVILEGES ON `" + db + "`.* TO 'g_" + db + "'@'localhost'");
  EXPECT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(root_->Exec(ctx_, "DROP DATABASE `" + db + "`"));

  // A second open finds the account and leaves it as it is.
  auto again = openMySQLAdmin(ctx_, path_);
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(MySQLAdminTest, LoginFailures) {
  const std::string admin = "adm_f" + NewUUID().substr(0, 8);
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want_prefix;
  };
  const std::string denied =
      "Access denied for user '" + admin + "'@'localhost' (using password: YES)";
  const Case cases[] = {
      {"no bootstrap: the client's error unchanged, root never tried",
       [](json& j) {
         j["bootstrap_root"] = false;
         j["root_password"] = "wrong";
       },
       denied},
      {"bootstrap without a root password", [](json& j) { j.erase("root_password"); },
       "admin connect failed: " + denied +
           "; bootstrap failed: root_password is required when bootstrap_root is true"},
      {"bootstrap with a wrong root password", [](json& j) { j["root_password"] = "wrong"; },
       "admin connect failed: " + denied + "; bootstrap failed: Access denied for user 'root'"},
  };
  for (const auto& c : cases) {
    json cfg = Base(admin);
    c.edit(cfg);
    WriteConfig(cfg);
    auto conn = openMySQLAdmin(ctx_, path_);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().Message().substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
    EXPECT_EQ(conn.error().Message().find("wrong"), std::string::npos);
  }
  auto users = root_->Query(ctx_, "SELECT 1 FROM mysql.user WHERE User = '" + admin + "'");
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->empty());
}

TEST_F(MySQLAdminTest, ExistingAdminKeepsItsPassword) {
  const std::string admin = "adm_e" + NewUUID().substr(0, 8);
  json cfg = Base(admin);
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + admin + "'@'localhost' IDENTIFIED BY 'other'"));
  WriteConfig(cfg);
  auto conn = openMySQLAdmin(ctx_, path_);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(),
            "Access denied for user '" + admin + "'@'localhost' (using password: YES)");
}

// Many actions reaching a server whose admin account does not exist yet:
// one bootstraps, the others wait for it, and none meets the account half
// made ("Access denied" for its first statement).
TEST_F(MySQLAdminTest, ConcurrentFirstUsesWaitForOneBootstrap) {
  const std::string admin = "adm_c" + NewUUID().substr(0, 8);
  WriteConfig(Base(admin));
  constexpr int kActions = 400;
  std::atomic<int> ok{0}, out_of_reach{0};
  std::mutex mu;
  std::vector<std::string> refused;  // guarded by mu
  std::latch start(kActions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kActions; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto ctx = Context::Background().WithTimeout(60s);
      auto conn = openMySQLAdmin(ctx, path_.string());
      Status st =
          conn ? (*conn)->Exec(ctx, "SELECT COUNT(*) FROM mysql.db") : Status(Fail(conn.error()));
      if (st) {
        ++ok;
      } else if (st.error().Is(Code::kUnavailable)) {
        ++out_of_reach;  // too many connections at once: delivered again later
      } else {
        std::lock_guard lock(mu);
        refused.push_back(st.error().Message());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first: " << refused.front();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(ok + out_of_reach + static_cast<int>(refused.size()), kActions);
}

// A half-made admin account (a bootstrap that died between its statements)
// is locked, so nothing can use it before the next bootstrap finishes it.
TEST_F(MySQLAdminTest, InterruptedBootstrapIsFinishedNextTime) {
  const std::string admin = "adm_h" + NewUUID().substr(0, 8);
  json cfg = Base(admin);
  ASSERT_TRUE(root_->Exec(ctx_, "CREATE USER '" + admin + "'@'localhost' IDENTIFIED BY '" +
                                    escapeLiteral(cfg["admin_password"].get<std::string>()) +
                                    "' ACCOUNT LOCK"));
  WriteConfig(cfg);
  auto conn = openMySQLAdmin(ctx_, path_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE((*conn)->Exec(ctx_, "SELECT COUNT(*) FROM mysql.db"));
}

// A server out of reach is reported as such, and the root account is not
// tried.
TEST_F(MySQLAdminTest, UnreachableServerIsUnavailable) {
  json cfg = Base("adm_u" + NewUUID().substr(0, 8));
  cfg["socket"] = "/nonexistent/mysqld.sock";
  WriteConfig(cfg);
  auto conn = openMySQLAdmin(ctx_, path_);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(Code::kUnavailable)) << conn.error().Message();
  EXPECT_EQ(conn.error().Message().find("bootstrap"), std::string::npos);
}

TEST_F(MySQLAdminTest, SocketWinsOverHostAndPortAndTcpWorks) {
  const std::string admin = "adm_s" + NewUUID().substr(0, 8);
  json cfg = Base(admin);
  cfg["host"] = "192.0.2.1";
  cfg["port"] = 1;
  WriteConfig(cfg);
  auto conn = openMySQLAdmin(ctx_, path_);
  ASSERT_TRUE(conn) << conn.error().Message();

  cfg.erase("socket");
  cfg["host"] = "127.0.0.1";
  cfg["port"] = std::atoi(testing::EnvOr("TARNHOLD_TEST_MYSQL_PORT", "0").c_str());
  cfg["bootstrap_root"] = false;
  WriteConfig(cfg);
  conn = openMySQLAdmin(ctx_, path_);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(CurrentUser(**conn), admin + "@localhost");
}

// For each hostile string s, SELECT '<escapeLiteral(s)>' returns s exactly.
TEST_F(MySQLAdminTest, EscapedLiteralsRoundTrip) {
  const std::string hostile[] = {
      "'",
      "\\",
      "\\'",
      "''",
      "a\\'; DROP DATABASE mysql; -- ",
      "\"",
      "`",
      "%_",
      "\\n\\0",
      std::string("nul\0byte", 8),
      "ü ß 日本",
      "\xF0\x9F\x98\x80",
      "\r\n\t",
      "\\\\'\\",
      "$1 ?",
  };
  for (const auto& s : hostile) {
    auto rows = root_->Query(ctx_, "SELECT '" + escapeLiteral(s) + "'");
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0].value_or("<null>"), s);
  }
}

TEST_F(MySQLAdminTest, DeadlineKillsTheStatementOnTheServer) {
  auto short_ctx = Context::Background().WithTimeout(500ms);
  auto conn = MySQLConn::Open(
      short_ctx, MySQLTarget{.user = "root",
                             .password = testing::EnvOr("TARNHOLD_TEST_MYSQL_ROOT_PASSWORD", ""),
                             .socket = testing::EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "")});
  ASSERT_TRUE(conn) << conn.error().Message();
  auto st = (*conn)->Exec(short_ctx, "SELECT SLEEP(20), 'marker-5f1c'");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kDeadlineExceeded)) << st.error().Message();
  auto running = root_->Query(ctx_,
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO "
                              "LIKE '%marker-5f1c%' AND INFO NOT LIKE '%PROCESSLIST%'");
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)[0][0].value_or(""), "0");
}

}  // namespace
}  // namespace tarnhold::databases
