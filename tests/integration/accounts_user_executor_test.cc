// The account operations with the host's real useradd, chpasswd, mkdir,
// userdel and rm, and the permission step on the real /home. They change
// /etc and /home, so they run only inside scripts/sandbox.sh.
#include "accounts/user_executor.h"

#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/executor.h"

namespace tarnhold::accounts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class UserExecutorSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sb = std::getenv("TARNHOLD_SANDBOX");
    if (!sb || std::string(sb) != "1")
      GTEST_SKIP() << "changes /etc and /home: run in scripts/sandbox.sh";
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }

  ProcessRunner runner_;
  exec::ShellExecutor shell_{runner_};
  UserExecutor ue_{shell_};
};

TEST_F(UserExecutorSandboxTest, CreatesAWorkingAccountAndRemovesIt) {
  const std::string u = "acct1", home = "/home/acct1";
  ASSERT_TRUE(ue_.CreateLinuxUser(u));
  const std::string password = "s3cret: with spaces";
  ASSERT_TRUE(ue_.SetPassword(u, password));
  for (auto op : {&UserExecutor::CreateHomeDirectory, &UserExecutor::CreatePublicHTML,
                  &UserExecutor::CreateLogsDirectory, &UserExecutor::CreateSSHDirectory,
                  &UserExecutor::SetupPermissions}) {
    auto st = (ue_.*op)(u);
    ASSERT_TRUE(st) << st.error().Message();
  }

  passwd* pw = getpwnam(u.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_shell, "/bin/bash");
  group* gr = getgrnam(u.c_str());
  ASSERT_NE(gr, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  EXPECT_EQ(gr->gr_gid, gid);

  spwd* sp = getspnam(u.c_str());
  ASSERT_NE(sp, nullptr);
  const std::string hash = sp->sp_pwdp;
  ASSERT_FALSE(hash.empty());
  const char* again = crypt(password.c_str(), hash.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(hash, again) << "shadow hash does not verify the password";

  struct Dir {
    std::string path;
    mode_t mode;
  };
  for (const Dir& d : {Dir{home, 0711}, Dir{home + "/public_html", 0755}, Dir{home + "/.ssh", 0700},
                       Dir{home + "/logs", 0755}}) {
    EXPECT_EQ(Mode(d.path), d.mode) << d.path;
    EXPECT_EQ(Owner(d.path), uid) << d.path;
  }

  // A second useradd fails with the program's own text, line end kept.
  auto dup = ue_.CreateLinuxUser(u);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "command failed: exit status 9: useradd: user 'acct1' already exists\n");

  ASSERT_TRUE(ue_.DeleteLinuxUser(u));
  ASSERT_TRUE(ue_.RemoveHomeDirectory(u));
  EXPECT_EQ(getpwnam(u.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(home));

  // Gone already: userdel says so; rm -rf of nothing succeeds.
  auto gone = ue_.DeleteLinuxUser(u);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "command failed: exit status 6: userdel: user 'acct1' does not exist\n");
  EXPECT_TRUE(ue_.RemoveHomeDirectory(u));
}

TEST_F(UserExecutorSandboxTest, SetupPermissionsStopsAtAMissingPublicHtml) {
  const std::string u = "acct2", home = "/home/acct2";
  ASSERT_TRUE(ue_.CreateLinuxUser(u));
  ASSERT_TRUE(ue_.CreateHomeDirectory(u));
  ASSERT_TRUE(ue_.CreateSSHDirectory(u));
  ASSERT_EQ(Mode(home + "/.ssh"), 0755);
  auto st = ue_.SetupPermissions(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /home/acct2/public_html: No such file or directory");
  // The owner and the home's mode changed; .ssh's mode did not.
  EXPECT_EQ(Owner(home + "/.ssh"), getpwnam(u.c_str())->pw_uid);
  EXPECT_EQ(Mode(home), 0711);
  EXPECT_EQ(Mode(home + "/.ssh"), 0755);
}

TEST_F(UserExecutorSandboxTest, SetupPermissionsNeverChmodsThroughAPlantedLink) {
  const std::string u = "acct3", home = "/home/acct3";
  ASSERT_TRUE(ue_.CreateLinuxUser(u));
  for (auto op : {&UserExecutor::CreateHomeDirectory, &UserExecutor::CreatePublicHTML,
                  &UserExecutor::CreateSSHDirectory, &UserExecutor::SetupPermissions}) {
    ASSERT_TRUE((ue_.*op)(u));
  }
  // The account replaces its own directories by links to root's files.
  fs::create_directories("/root/victim");
  fs::permissions("/root/victim", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream("/root/victim-file") << "x";
  fs::permissions("/root/victim-file", fs::perms::owner_read, fs::perm_options::replace);
  fs::remove(home + "/public_html");
  fs::create_directory_symlink("/root/victim", home + "/public_html");
  fs::remove(home + "/.ssh");
  fs::create_symlink("/root/victim-file", home + "/.ssh");
  fs::create_symlink("/root/victim", home + "/logs");

  auto st = ue_.SetupPermissions(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /home/acct3/public_html: symbolic link not allowed");
  EXPECT_EQ(Mode("/root/victim"), 0700);
  EXPECT_EQ(Mode("/root/victim-file"), 0400);
  EXPECT_EQ(Owner("/root/victim"), 0u);
  EXPECT_EQ(Owner("/root/victim-file"), 0u);
  // The chown re-owned the links themselves.
  EXPECT_EQ(Owner(home + "/logs"), getpwnam(u.c_str())->pw_uid);

  // A plain file in place of public_html is refused too; the .ssh link is
  // reached next and refused in its turn.
  fs::remove(home + "/public_html");
  std::ofstream(home + "/public_html") << "";
  st = ue_.SetupPermissions(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /home/acct3/public_html: Not a directory");
  fs::remove(home + "/public_html");
  fs::create_directory(home + "/public_html");
  st = ue_.SetupPermissions(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /home/acct3/.ssh: symbolic link not allowed");
  EXPECT_EQ(Mode(home + "/public_html"), 0755);
  EXPECT_EQ(Mode("/root/victim-file"), 0400);

  // A home that is itself a link is refused before anything changes.
  ASSERT_TRUE(ue_.CreateLinuxUser("acct5"));
  fs::create_directory_symlink("/root/victim", "/home/acct5");
  st = ue_.SetupPermissions("acct5");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /home/acct5: symbolic link not allowed");
  EXPECT_EQ(Owner("/root/victim"), 0u);
  EXPECT_EQ(Mode("/root/victim"), 0700);
}

TEST_F(UserExecutorSandboxTest, SystemAccountsFollowLoginDefs) {
  // daemon (uid 1) is refused and survives.
  auto st = ue_.DeleteLinuxUser("daemon");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("system account"));
  EXPECT_NE(getpwnam("daemon"), nullptr);

  // An ordinary account becomes a system one when login.defs says so.
  ASSERT_TRUE(ue_.CreateLinuxUser("acct4"));
  const uid_t uid = getpwnam("acct4")->pw_uid;
  fs::copy_file("/etc/login.defs", "/etc/login.defs.orig", fs::copy_options::overwrite_existing);
  std::ofstream("/etc/login.defs", std::ios::app) << "\nUID_MIN " << uid + 1 << "\n";
  st = ue_.DeleteLinuxUser("acct4");
  fs::rename("/etc/login.defs.orig", "/etc/login.defs");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("system account"));
  EXPECT_NE(getpwnam("acct4"), nullptr);
  EXPECT_TRUE(ue_.DeleteLinuxUser("acct4"));
}

}  // namespace
}  // namespace tarnhold::accounts
