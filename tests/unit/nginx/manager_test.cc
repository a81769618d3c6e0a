/*
 * Checks how nginx is tested, reloaded, restarted and backed up. The validator and the reloader
 * run their commands through a fake runner, so the tests choose the exit status and output, and
 * compare both the command line and the result built from the answer. Failures come back as fields
 * of that result, with a message for the operator. The backup tests use no runner: they copy a
 * real temporary tree and look at the modes, links and entries that end up on disk.
 */
#include "nginx/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "nginx/runtime.h"
#include "support/fake_runner.h"

namespace tarnhold::nginx {
namespace {

namespace fs = std::filesystem;

// Stands for a command that ran out of time. The fake answers at once, so the durations in the
// expected messages are the callers' own limits, not time spent here.
Result<ProcessResult> TimedOut(const ProcessOptions&) {
  return Fail(Error("context deadline exceeded", Code::kDeadlineExceeded));
}

// A pass needs both exit status 0 and the word "successful" in the report. Exit 0 with an empty
// report is therefore invalid and gets StatusCode 1, although the process itself returned 0.
TEST(Validator, ReadsTheVerdictFromTheReport) {
  struct Case {
    const char* name;
    ProcessResult result;
    bool valid;
    std::vector<std::string> errors;
  } cases[] = {
      {"passed (report on stderr)",
       Exited(0, "",
              "nginx: the configuration file x syntax is ok\n"
              "nginx: configuration file x test is successful\n"),
       true,
       {}},
      {"exit 0 without \"successful\"", Exited(0), false, {}},
      {"failed: trimmed non-blank lines",
       Exited(1, "", "  nginx: [emerg] unknown directive \"x\"\n\nline two \nline three\n"),
       false,
       {"nginx: [emerg] unknown directive \"x\"", "line two", "line three"}},
      {"stdout when stderr is empty", Exited(1, "only stdout\n"), false, {"only stdout"}},
  };
  for (const auto& c : cases) {
    FakeRunner runner([&](const ProcessOptions&) { return c.result; });
    Validator v("/usr/sbin/nginx", "/etc/tarnhold-nginx/nginx.conf", runner);
    ValidationResult r = v.ValidateConfig(Context::Background());
    EXPECT_EQ(r.Valid, c.valid) << c.name;
    EXPECT_EQ(r.StatusCode, c.valid ? 0 : 1) << c.name;
    EXPECT_EQ(r.Errors, c.errors) << c.name;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"/usr/sbin/nginx", "-t", "-c",
                                                         "/etc/tarnhold-nginx/nginx.conf"}));
  }
}

TEST(Validator, DirectoryMeansItsNginxConfAndATimeoutIsTheFailure) {
  FakeRunner runner(TimedOut);
  char dir[] = "/tmp/nginx-validator-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Validator v("/usr/sbin/nginx", dir, runner);
  ValidationResult r = v.ValidateConfig(Context::Background());
  // The directory must exist while ValidateConfig runs, since that is how it is told from a file
  // path. It is removed before the checks so that a failed one leaves nothing behind.
  fs::remove_all(dir);
  EXPECT_EQ(runner.calls.at(0).at(3), std::string(dir) + "/nginx.conf");
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.FailureText(), "nginx -t timed out after 1m0s");
}

// The three cases are a command that ran and failed, one that hung and one that could not start.
// ExitCode is 1 for each of them; the real status, such as 5, survives only in the message.
// ErrorOutput stays empty when there was no process output to keep.
TEST(Reloader, SystemctlFailuresAreReportedInTheResult) {
  struct Case {
    const char* name;
    FakeRunner::Answer answer;
    std::string error_output, message;
  } cases[] = {
      {"unknown unit",
       [](const ProcessOptions&) {
         return Result<ProcessResult>(Exited(5, "", "Unit tarnhold-nginx.service not found.\n"));
       },
       "Unit tarnhold-nginx.service not found.\n", "Failed to reload configuration: exit status 5"},
      {"hung systemctl", TimedOut, "",
       "Failed to reload configuration: systemctl reload tarnhold-nginx timed out after 2m0s"},
      {"no systemctl",
       [](const ProcessOptions&) {
         return Result<ProcessResult>(
             Fail(Error("exec: \"systemctl\": No such file or directory")));
       },
       "", "Failed to reload configuration: exec: \"systemctl\": No such file or directory"},
  };
  for (const auto& c : cases) {
    FakeRunner runner(c.answer);
    Reloader reloader("/usr/sbin/nginx", runner);
    ReloadResult r = reloader.Reload(Context::Background());
    EXPECT_FALSE(r.Success) << c.name;
    EXPECT_EQ(r.ExitCode, 1) << c.name;
    EXPECT_EQ(r.Command, "systemctl reload tarnhold-nginx") << c.name;
    EXPECT_EQ(r.ErrorOutput, c.error_output) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.NewPID, 0) << c.name;
  }
}

TEST(Reloader, RestartSuccessAndServiceNames) {
  FakeRunner runner([](const ProcessOptions&) { return Result<ProcessResult>(Exited(0)); });
  Reloader reloader("/usr/local/tarnhold-nginx/sbin/nginx", runner);
  ReloadResult r = reloader.Restart(Context::Background());
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "Nginx restarted successfully");
  EXPECT_EQ(runner.calls.at(0),
            (std::vector<std::string>{"systemctl", "restart", "tarnhold-nginx"}));

  // The name is trimmed first. Then "nginx" becomes "tarnhold-nginx" for the binary under
  // /usr/local/tarnhold-nginx but stays as it is for /usr/sbin/nginx. An empty name stays empty.
  EXPECT_EQ(reloader.normalizeServiceName(" nginx "), "tarnhold-nginx");
  EXPECT_EQ(Reloader("/usr/sbin/nginx", runner).normalizeServiceName(" nginx "), "nginx");
  EXPECT_EQ(reloader.normalizeServiceName(""), "");
}

TEST(NginxManager, FromRecordTakesUnitAndPidFile) {
  FakeRunner runner([](const ProcessOptions&) { return Result<ProcessResult>(Exited(0)); });
  NginxRuntime record;
  record.NginxBinaryPath = "/usr/sbin/nginx";
  record.NginxConfigPath = "/etc/tarnhold-nginx";
  record.NginxServiceName = "";
  record.NginxPidPath = "/run/tarnhold-nginx.pid";
  record.IsInstalled = true;
  Manager m = managerFromRecord(record, runner);
  EXPECT_EQ(m.serviceName(), "tarnhold-nginx");
  EXPECT_EQ(m.pidFile(), "/run/tarnhold-nginx.pid");
  // An empty custom path is ignored, so it cannot wipe out the pid file taken from the record.
  m.SetCustomPidFile("");
  EXPECT_EQ(m.pidFile(), "/run/tarnhold-nginx.pid");
  record.NginxPidPath = "";
  record.NginxServiceName = "custom";
  Manager d = managerFromRecord(record, runner);
  // The default pid file does not follow the unit name: it keeps the tarnhold-nginx name even when
  // the service is "custom".
  EXPECT_EQ(d.pidFile(), "/var/run/tarnhold-nginx.pid");
  EXPECT_EQ(d.serviceName(), "custom");
}

// Gives each test a fresh configuration tree with the entries a copy can get wrong: tight modes, a
// relative link, a link to a directory outside and a FIFO. The tests put their backups beside the
// tree, under the same root, so one removal clears everything.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nginx-backup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    conf_ = root_ + "/conf";
    fs::create_directories(conf_ + "/sites/enabled");
    Write(conf_ + "/nginx.conf", "events {}\n");
    Write(conf_ + "/sites/a.conf", "server {}\n");
    Write(conf_ + "/htpasswd", "user:hash\n");
    ::chmod((conf_ + "/htpasswd").c_str(), 0600);
    ::chmod((conf_ + "/sites").c_str(), 0750);
    // The target is relative to the link's own directory, so it points at sites/a.conf. A copy has
    // to keep the text "../a.conf" as it stands.
    fs::create_symlink("../a.conf", conf_ + "/sites/enabled/a.conf");
    // Following this link would pull the whole of /etc into the backup.
    fs::create_directory_symlink("/etc", conf_ + "/etc-link");
    // Opening a FIFO for reading can block until a writer appears, so a copy that tried to read it
    // might never finish.
    ASSERT_EQ(::mkfifo((conf_ + "/fifo").c_str(), 0644), 0);
  }
  // remove_all deletes links without following them, so /etc is not touched.
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // Uses lstat, so a link would report its own mode and not its target's. A path that does not
  // exist gives 0, because the structure starts zeroed.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, conf_;
};

TEST_F(BackupTest, CopiesTheTreeFaithfully) {
  BackupManager bm(conf_, root_ + "/copies");
  BackupResult r = bm.BackupConfig();
  ASSERT_TRUE(r.Success) << r.Message;
  // Despite the .tar.gz ending of its name, the destination is a directory when the source is one,
  // which is why paths are appended to it below.
  const std::string dst = r.DestinationPath;
  EXPECT_TRUE(r.BackupName.starts_with("nginx-config-") && r.BackupName.ends_with(".tar.gz"));
  EXPECT_EQ(r.Message, "Configuration backed up to " + r.BackupName);
  // Three regular files and two links; the FIFO is skipped.
  EXPECT_EQ(r.FilesBackedUp, 5);
  // The three regular files hold 10 bytes each; the links add to the file count but not to the
  // size.
  EXPECT_EQ(r.FileSize, 10 + 10 + 10);
  EXPECT_EQ(Mode(dst + "/htpasswd"), 0600u);
  EXPECT_EQ(Mode(dst + "/sites"), 0750u);
  EXPECT_EQ(fs::read_symlink(dst + "/sites/enabled/a.conf"), "../a.conf");
  EXPECT_EQ(fs::read_symlink(dst + "/etc-link"), "/etc");
  // symlink_status looks at the entry itself, so a dangling link of that name would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/fifo")));
  // Nothing but the finished copy is left in the directory.
  EXPECT_EQ(Entries(root_ + "/copies"), std::vector<std::string>{r.BackupName});

  // A second copy in the same second gets its own name.
  BackupResult again = bm.BackupConfig();
  ASSERT_TRUE(again.Success) << again.Message;
  EXPECT_NE(again.DestinationPath, r.DestinationPath);
  EXPECT_EQ(Entries(root_ + "/copies").size(), 2u);
}

TEST_F(BackupTest, FailuresLeaveNothingBehind) {
  // An unreadable file makes the copy fail (as non-root only).
  if (::geteuid() != 0) {
    ::chmod((conf_ + "/sites/a.conf").c_str(), 0);
    BackupResult r = BackupManager(conf_, root_ + "/copies").BackupConfig();
    EXPECT_FALSE(r.Success);
    EXPECT_TRUE(r.Message.starts_with("Backup failed: open ")) << r.Message;
    // The copies directory itself remains, as listing it would throw otherwise, but no half-made
    // copy may be left in it.
    EXPECT_TRUE(Entries(root_ + "/copies").empty());
    ::chmod((conf_ + "/sites/a.conf").c_str(), 0644);
  }

  BackupResult missing = BackupManager(root_ + "/absent", root_ + "/copies").BackupConfig();
  EXPECT_FALSE(missing.Success);
  EXPECT_TRUE(missing.Message.starts_with("Configuration path not found: ")) << missing.Message;
  // The destination is filled in even on failure, so the result still says where the backup would
  // have gone.
  EXPECT_FALSE(missing.DestinationPath.empty());

  // A backup directory is refused if it lies inside the tree being copied, holds ".." or is
  // relative. The refusal must come before anything is created, which the last check of the loop
  // confirms.
  for (const std::string& dir :
       {conf_ + "/backups", conf_ + "/sites/../x", std::string("rel/dir")}) {
    BackupResult r = BackupManager(conf_, dir).BackupConfig();
    EXPECT_FALSE(r.Success) << dir;
    EXPECT_TRUE(r.Message.starts_with("Invalid backup directory: ")) << r.Message;
    EXPECT_FALSE(fs::exists(conf_ + "/backups"));
  }
}

TEST_F(BackupTest, SingleFileIsCopiedWithItsMode) {
  // When the source is a file, DestinationPath is the copied file itself, not a directory around
  // it.
  BackupResult r = BackupManager(conf_ + "/htpasswd", root_ + "/copies").BackupConfig();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.FilesBackedUp, 1);
  EXPECT_EQ(Mode(r.DestinationPath), 0600u);
}

// 0755 is the mode of a backup directory the copy makes; one that exists
// keeps its own (a runtime row may name a directory kept private).
TEST_F(BackupTest, MakesTheBackupDirectoryWithItsModeButNeverChmodsOne) {
  const std::string made = root_ + "/new/copies";
  // Under umask 077 a plain mkdir with 0755 would yield 0700, so the copy has to set the mode
  // explicitly. The umask belongs to the whole process and is put back before an assertion can
  // leave the test.
  const mode_t umask_was = ::umask(077);
  BackupResult r = BackupManager(conf_, made).BackupConfig();
  ::umask(umask_was);
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(Mode(made), 0755u);

  const std::string kept = root_ + "/private";
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  // mkdir is subject to the umask, so chmod makes sure the starting mode is exactly 0700.
  ASSERT_EQ(::chmod(kept.c_str(), 0700), 0);
  r = BackupManager(conf_, kept).BackupConfig();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(Mode(kept), 0700u);
}

}  // namespace
}  // namespace tarnhold::nginx
