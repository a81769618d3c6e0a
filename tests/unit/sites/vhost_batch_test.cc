/*
 * Runs ApplyVhost on a single vhost with scripted answers for the nginx config test and the
 * reload, and checks what it leaves behind. The fixture points the runtime at real files in a
 * scratch directory, so the tests read the vhost and main config back from disk. Apply builds the
 * job, runs it through a fake runner and returns it with its outcome filled in. The commands
 * issued are kept in calls_, which shows whether a reload followed the config test.
 */
#include "sites/vhost_batch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/fake_runner.h"

namespace tarnhold::sites {
namespace {

namespace sfs = std::filesystem;

// Returns nullopt when the file cannot be opened, so a missing file stays distinct from an empty
// one.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A runtime whose files all live in a scratch directory; nginx itself is
// the fault runner's.
class VhostBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vhost-batch-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rt_.IsInstalled = true;
    rt_.NginxBinaryPath = "/usr/sbin/nginx";
    rt_.NginxConfigPath = dir_ + "/nginx.conf";
    rt_.ManagedSitesPath = dir_ + "/sites";
    rt_.ManagedIncludePath = dir_ + "/includes";
    rt_.NginxServiceName = "tarnhold-nginx";
    std::ofstream(rt_.NginxConfigPath) << kMain;
    // The configuration run creates the managed directory before it hands
    // its vhost over.
    sfs::create_directories(rt_.ManagedSitesPath);
    vhost_ = rt_.ManagedSitesPath + "/a.test.conf";
  }
  void TearDown() override { sfs::remove_all(dir_); }

  // Applies one vhost with `nginx -t` and `systemctl reload` answering as
  // given.
  VhostJob Apply(ProcessResult test, ProcessResult reload) {
    // Only systemctl gets the reload answer; any other command is answered as the config test.
    FakeRunner runner([&](const ProcessOptions& o) -> Result<ProcessResult> {
      return o.argv.at(0) == "systemctl" ? reload : test;
    });
    VhostJob job;
    job.vhost_path = vhost_;
    job.content = "server { server_name a.test; }\n";
    bool recorded = false;
    job.record = [&](const VhostJob&) { recorded = true; };
    ApplyVhost(rt_, runner, job);
    // Holds for failed runs as well as successful ones, since every test goes through here.
    EXPECT_TRUE(recorded);
    // Replaced on each call, so the counts in a test cover only its latest Apply.
    calls_ = runner.calls;
    return job;
  }

  static constexpr const char* kMain = "events {}\nhttp {\n}\n";
  std::string dir_;
  std::string vhost_;
  nginx::NginxRuntime rt_;
  std::vector<std::vector<std::string>> calls_;
};

const ProcessResult kTestPassed =
    Exited(0, "", "nginx: configuration file /x/nginx.conf test is successful\n");
const ProcessResult kReloaded = Exited(0);

TEST_F(VhostBatchTest, AFailedTestPutsTheVhostBackAndFailsWithTheFirstErrorLine) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;  // the vhost before the run
  };
  for (const Case& c : {Case{"first-time vhost is removed", std::nullopt},
                        Case{"earlier vhost is restored", "server { server_name old.test; }\n"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so each starts without the file; removing a missing file is
    // not an error.
    sfs::remove(vhost_);
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // Apply runs.
    if (c.previous) std::ofstream(vhost_) << *c.previous;
    const std::string first = "nginx: [emerg] unknown directive \"bogus\" in " + vhost_ + ":1";
    VhostJob job =
        Apply(Exited(1, "", first + "\nnginx: configuration file test failed\n"), kReloaded);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.config_error, first);
    ASSERT_TRUE(job.error);
    EXPECT_EQ(job.error->Message(), "nginx validation failed: " + first);
    // For the first-time case both sides are nullopt, which means the file is gone and not merely
    // emptied.
    EXPECT_EQ(Slurp(vhost_), c.previous);
    // No run survived: the main file is as it was and nothing was reloaded.
    EXPECT_EQ(Slurp(rt_.NginxConfigPath), kMain);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0],
              (std::vector<std::string>{"/usr/sbin/nginx", "-t", "-c", rt_.NginxConfigPath}));
  }
}

// Unlike the "bogus" directive error, this message carries no path, yet the job still fails and
// its new file is removed.
TEST_F(VhostBatchTest, AFailedTestThatNamesNoFileIsPinnedOnTheOnlyVhost) {
  VhostJob job =
      Apply(Exited(1, "", "nginx: [emerg] no \"events\" section in configuration\n"), kReloaded);
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.config_error, "nginx: [emerg] no \"events\" section in configuration");
  EXPECT_FALSE(sfs::exists(vhost_));
}

TEST_F(VhostBatchTest, AFailedReloadFailsTheRunWithItsOutput) {
  VhostJob job = Apply(kTestPassed, Exited(5, "", "Job for tarnhold-nginx.service failed.\n"));
  EXPECT_FALSE(job.ok);
  // The reload output keeps its trailing newline, while a config test error is cut to its first
  // line.
  EXPECT_EQ(job.config_error, "nginx reload failed: Job for tarnhold-nginx.service failed.\n");
  // Without output, the reloader's own message.
  job = Apply(kTestPassed, Exited(5));
  EXPECT_EQ(job.config_error, "nginx reload failed: Failed to reload configuration: exit status 5");
}

TEST_F(VhostBatchTest, APassedTestIsReloadedOnceWithTheManagedIncludes) {
  VhostJob job = Apply(kTestPassed, kReloaded);
  EXPECT_TRUE(job.ok) << job.config_error;
  EXPECT_EQ(Slurp(vhost_), job.content);
  EXPECT_NE(Slurp(rt_.NginxConfigPath)->find("include " + rt_.ManagedSitesPath + "/*.conf;"),
            std::string::npos);
  // The config test comes first and the reload second, with no further commands.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"systemctl", "reload", "tarnhold-nginx"}));
}

}  // namespace
}  // namespace tarnhold::sites
