// The administrator service and user repository against a migrated scratch
// database, and bcrypt interoperability with another implementation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "base/uuid.h"
#include "identity/admin.h"
#include "identity/bcrypt.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::identity {
namespace {

using namespace std::chrono_literals;

// Each call starts a new 30-second deadline, so the time one statement takes is not charged to the
// next.
Context Ctx() { return Context::Background().WithTimeout(30s); }

// Null when no scratch database can be had, which SetUp turns into a skip. A failed migration is
// recorded as a test failure, but the database is still returned.
std::unique_ptr<testing::ScratchDatabase> MigratedDatabase() {
  auto db = testing::ScratchDatabase::Create();
  if (!db) return nullptr;
  // The registry is handed this stream, so it has to stay open until Up has returned.
  std::FILE* quiet = std::fopen("/dev/null", "w");
  auto registry = migrations::NewRegistry(db->pool(), migrations::AllMigrations(), quiet);
  auto st = registry.Up(Ctx());
  std::fclose(quiet);
  EXPECT_TRUE(st) << st.error().Message();
  return db;
}

// One migrated database serves the whole suite, and SetUp empties only the accounts between tests.
// Role rows carry over from test to test, so a test that changes them must restore them itself.
class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = MigratedDatabase(); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
    ASSERT_TRUE(Exec("DELETE FROM user_account"));
  }

  // Static, so that the local PutBack struct in RoleAndAccountCommitTogether can call it without a
  // fixture object.
  static Result<int64_t> Exec(std::string_view sql, const db::Params& params = {}) {
    return db_->pool().Exec(Ctx(), sql, params);
  }
  // The single text value of a one-row query ("<null>" for NULL, "<none>"
  // when there is no row).
  static std::string Value(std::string_view sql, const db::Params& params = {}) {
    auto rows = db_->pool().Query(Ctx(), sql, params);
    // A failed query also comes back as text, so the caller's EXPECT_EQ fails and prints the
    // database's message.
    if (!rows) return "<error: " + rows.error().Message() + ">";
    if (rows->empty()) return "<none>";
    return rows->IsNull(0, 0) ? "<null>" : std::string(rows->Get(0, 0));
  }
  static std::string HashOf(const std::string& id) {
    return Value("SELECT password_hash FROM user_account WHERE id = $1", {db::Text(id)});
  }

  AdminService service() { return NewAdminService(db_->pool()); }

  // Creates the administrator and returns it.
  AdminUser CreateAdmin(const std::string& name, const std::string& password) {
    // CreateAdmin yields only a status, so the new account, with its generated id, is read back
    // through CheckAdminExists.
    auto svc = service();
    auto st = svc.CreateAdmin(Ctx(), name, password);
    EXPECT_TRUE(st) << st.error().Message();
    auto admin = svc.CheckAdminExists(Ctx());
    EXPECT_TRUE(admin && *admin);
    // Two layers are opened here: the result of the call, then the administrator that may be
    // absent from it. If either is empty the failure is already recorded and the test goes on with
    // a blank AdminUser.
    return admin && *admin ? **admin : AdminUser{};
  }

  static inline std::unique_ptr<testing::ScratchDatabase> db_;
};

// Starts from no administrator, creates one and reads the stored row directly, so column defaults
// and the role link are checked apart from what the service reports.
TEST_F(AdminTest, CreatesTheAdministratorWithTheSeededRole) {
  auto svc = service();
  auto none = svc.CheckAdminExists(Ctx());
  ASSERT_TRUE(none) << none.error().Message();
  // Having no administrator is a successful answer with nothing in it, not an error.
  EXPECT_FALSE(*none);

  AdminUser admin = CreateAdmin("root-admin", "s3cret-password");
  EXPECT_EQ(admin.Username, "root-admin");
  EXPECT_EQ(admin.RoleName, "system_admin");
  EXPECT_EQ(Value("SELECT count(*) FROM user_account"), "1");

  // The boolean columns arrive as PostgreSQL's text form, hence the comparisons with "t" below.
  auto row = db_->pool().Query(Ctx(), R"(
      SELECT u.email IS NULL, u.status, u.email_verified, u.locale, u.timezone, u.plan,
             r.name, r.label, r.description, r.is_system, u.password_hash
      FROM user_account u JOIN role r ON r.id = u.role_id WHERE u.id = $1)",
                               {db::Text(admin.ID)});
  ASSERT_TRUE(row) << row.error().Message();
  ASSERT_EQ(row->size(), 1);
  EXPECT_EQ(row->Get(0, 0), "t");
  EXPECT_EQ(row->Get(0, 1), "active");
  EXPECT_EQ(row->Get(0, 2), "t");
  EXPECT_EQ(row->Get(0, 3), "en");
  EXPECT_EQ(row->Get(0, 4), "UTC");
  EXPECT_EQ(row->Get(0, 5), "system");
  // The role the migration seeded, untouched.
  EXPECT_EQ(row->Get(0, 6), "system_admin");
  EXPECT_EQ(row->Get(0, 7), "System Administrator");
  EXPECT_EQ(row->Get(0, 8), "Full system access. Only one allowed.");
  EXPECT_EQ(row->Get(0, 9), "t");
  // The first seven characters of a bcrypt hash name its version and cost: here version 2a at cost
  // 10.
  EXPECT_EQ(row->Get(0, 10).substr(0, 7), "$2a$10$");
  // Still one row: the service used the existing role instead of adding a second one.
  EXPECT_EQ(Value("SELECT count(*) FROM role WHERE name = 'system_admin'"), "1");
}

TEST_F(AdminTest, OnlyOneLiveAdministrator) {
  AdminUser first = CreateAdmin("first-admin", "password-1");

  auto svc = service();
  // The name differs from the first one, so the refusal comes from the rule of one administrator
  // and not from a duplicate username.
  auto second = svc.CreateAdmin(Ctx(), "second-admin", "password-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "system admin already exists (only one allowed)");
  EXPECT_EQ(Value("SELECT count(*) FROM user_account"), "1");

  // A soft-deleted administrator neither counts nor holds its name.
  ASSERT_TRUE(
      Exec("UPDATE user_account SET deleted_at = NOW() WHERE id = $1", {db::Text(first.ID)}));
  auto gone = svc.CheckAdminExists(Ctx());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  AdminUser again = CreateAdmin("first-admin", "password-3");
  // A different id shows that a new row was inserted and the soft-deleted one was not revived.
  EXPECT_NE(again.ID, first.ID);
  EXPECT_EQ(again.Username, "first-admin");
}

TEST_F(AdminTest, AccountInsertFailureLeavesNoRow) {
  auto svc = service();
  // One character over the 50 that fit. The "user insert: " prefix checked below shows that the
  // name got as far as the insert and failed there.
  auto st = svc.CreateAdmin(Ctx(), std::string(51, 'a'), "long-enough");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("user insert: ")) << st.error().Message();
  EXPECT_EQ(Value("SELECT count(*) FROM user_account"), "0");

  // 50 characters fit the column.
  CreateAdmin(std::string(50, 'a'), "long-enough");
}

// The steps build on each other: each reset decides which password the following checks expect, so
// they can't be reordered freely.
TEST_F(AdminTest, VerifyAndResetPassword) {
  AdminUser admin = CreateAdmin("verify-admin", "first-password");
  auto svc = service();

  EXPECT_TRUE(svc.VerifyPassword(Ctx(), admin.ID, "first-password"));
  // Differs from the right password in its last letter only.
  auto wrong = svc.VerifyPassword(Ctx(), admin.ID, "first-passwort");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(Code::kPermissionDenied));
  // The right password with an unknown id: the caller can tell a missing account (kNotFound) from
  // a wrong password (kPermissionDenied).
  auto unknown = svc.VerifyPassword(Ctx(), NewUUID(), "first-password");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(Code::kNotFound));

  // bcrypt reads 72 bytes: a longer candidate must not match on its prefix.
  std::string full(72, 'L');
  ASSERT_TRUE(svc.ResetPassword(Ctx(), admin.ID, full));
  EXPECT_TRUE(svc.VerifyPassword(Ctx(), admin.ID, full));
  EXPECT_FALSE(svc.VerifyPassword(Ctx(), admin.ID, full + "any suffix"));
  // Puts the first password back, because the checks after the next reset expect it to be the one
  // replaced.
  ASSERT_TRUE(svc.ResetPassword(Ctx(), admin.ID, "first-password"));

  // Both timestamps are moved far into the past, so that the reset's new values can be told from
  // the old ones without waiting for the clock to advance.
  ASSERT_TRUE(
      Exec("UPDATE user_account SET last_password_change = '2020-01-01', updated_at = '2020-01-01' "
           "WHERE id = $1",
           {db::Text(admin.ID)}));
  std::string old_hash = HashOf(admin.ID);

  // Over the bcrypt limit: refused before anything is written.
  auto too_long = svc.ResetPassword(Ctx(), admin.ID, std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "hash password: password length exceeds 72 bytes");
  EXPECT_EQ(HashOf(admin.ID), old_hash);

  auto st = svc.ResetPassword(Ctx(), admin.ID, "second-password");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(HashOf(admin.ID), old_hash);
  EXPECT_FALSE(svc.VerifyPassword(Ctx(), admin.ID, "first-password"));
  EXPECT_TRUE(svc.VerifyPassword(Ctx(), admin.ID, "second-password"));
  // The comparison runs in SQL and gives "t" only if both columns moved. The planted value is
  // 2020-01-01, so anything after 2020-01-02 was written by the reset.
  EXPECT_EQ(Value("SELECT last_password_change > '2020-01-02' AND updated_at > '2020-01-02' "
                  "FROM user_account WHERE id = $1",
                  {db::Text(admin.ID)}),
            "t");

  // An unknown id is not reported.
  EXPECT_TRUE(svc.ResetPassword(Ctx(), NewUUID(), "third-password"));
}

// Without a 'system_admin' role the transaction creates it with the account,
// and a failed account insert takes the new role back with it.
TEST_F(AdminTest, RoleAndAccountCommitTogether) {
  // The seeded role steps aside for this test and comes back afterwards.
  ASSERT_TRUE(Exec("UPDATE role SET name = 'system_admin_seeded' WHERE name = 'system_admin'"));
  // A destructor does the clean-up, so it also runs when an ASSERT leaves the test early. Its
  // order matters: accounts go first because they refer to a role, then the role made by the test,
  // and only then does the seeded role take its name back, so two rows never share it.
  struct PutBack {
    ~PutBack() {
      (void)Exec("DELETE FROM user_account");
      (void)Exec("DELETE FROM role WHERE name = 'system_admin'");
      (void)Exec("UPDATE role SET name = 'system_admin' WHERE name = 'system_admin_seeded'");
    }
  } put_back;
  auto svc = service();

  // The 51-character name makes the account insert fail. The count of 0 below shows that no role
  // row was left behind.
  auto st = svc.CreateAdmin(Ctx(), std::string(51, 'b'), "long-enough");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("user insert: ")) << st.error().Message();
  EXPECT_EQ(Value("SELECT count(*) FROM role WHERE name = 'system_admin'"), "0");

  AdminUser admin = CreateAdmin("fresh-admin", "long-enough");
  EXPECT_EQ(admin.RoleName, "system_admin");
  // The seeded role's description goes on with "Only one allowed.", so this shorter text proves
  // the row was created by the service.
  EXPECT_EQ(Value("SELECT description FROM role WHERE name = 'system_admin'"),
            "Full system access");
}

// --- bcrypt against another implementation ----------------------------------

// Runs a Python snippet with the system interpreter, the secret on standard
// input. Empty when that interpreter has no bcrypt module.
std::optional<std::string> Python(const std::string& code, const std::string& input) {
  ProcessOptions opts;
  // Importing the module alone separates the two outcomes: if this fails the caller gets nullopt
  // and can skip, while a failure of the real snippet counts as a test failure.
  opts.argv = {"/usr/bin/python3", "-c", "import bcrypt"};
  auto probe = ProcessRunner().Run(Ctx(), opts);
  if (!probe || !probe->Success()) return std::nullopt;
  opts.argv = {"/usr/bin/python3", "-c", code};
  opts.stdin_data = input;
  auto res = ProcessRunner().Run(Ctx(), opts);
  EXPECT_TRUE(res && res->Success()) << (res ? res->err : res.error().Message());
  return res ? res->out : std::string();
}

// Hashes are checked in both directions: the Python module's by ComparePassword, then
// HashPassword's by the Python module.
TEST(BcryptInterop, HashesVerifyBothWays) {
  // Non-ASCII on purpose: both sides must hash the same raw UTF-8 bytes. It takes 31 bytes, well
  // under bcrypt's 72, so the "x" appended below changes the input and must be refused.
  const std::string password = "pässwörd with spaces & 記号";
  struct Case {
    const char* prefix;
  } cases[] = {{"2a"}, {"2b"}};
  for (const auto& c : cases) {
    // The prefix is spliced between the quotes: for "2a" the Python line reads gensalt(10,
    // prefix=b'2a'). Standard input is read as bytes, so no decoding can alter the password.
    const std::string hash_code = std::string(
                                      "import sys, bcrypt\n"
                                      "pw = sys.stdin.buffer.read()\n"
                                      "salt = bcrypt.gensalt(10, prefix=b'") +
                                  c.prefix +
                                  "')\n"
                                  "sys.stdout.write(bcrypt.hashpw(pw, salt).decode())\n";
    auto theirs = Python(hash_code, password);
    if (!theirs) GTEST_SKIP() << "/usr/bin/python3 has no bcrypt module (Debian: python3-bcrypt)";
    EXPECT_EQ(theirs->substr(0, 4), std::string("$") + c.prefix + "$");
    EXPECT_TRUE(ComparePassword(*theirs, password)) << *theirs;
    EXPECT_FALSE(ComparePassword(*theirs, password + "x"));
  }

  auto ours = HashPassword(password);
  ASSERT_TRUE(ours);
  // The input is the hash, a newline, then the password. Splitting once at the first newline is
  // enough, since a bcrypt hash contains none.
  const std::string check =
      "import sys, bcrypt\n"
      "h, pw = sys.stdin.buffer.read().split(b'\\n', 1)\n"
      "print(bcrypt.checkpw(pw, h))\n";
  EXPECT_EQ(Python(check, *ours + "\n" + password).value_or(""), "True\n");
  EXPECT_EQ(Python(check, *ours + "\n" + password + "x").value_or(""), "False\n");
}

}  // namespace
}  // namespace tarnhold::identity
