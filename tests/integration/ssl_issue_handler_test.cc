// The issue handler's paths that the real lego and CA cannot be made to take
// on demand: lego exiting 1, lego succeeding without leaving the files, and
// a site owner planting links around the ACME webroot before and while lego
// runs. Runs on real PostgreSQL inside the sandbox (it writes /etc/tarnhold,
// /srv/www and /var/lib/tarnhold); the site's domain is "localhost" so that
// the resolver answers without a hosts entry, and its owner is the host's
// "nobody" account, which owns the site's directory as the site
// configuration would leave it.
#include "certs/ssl_issue_handler.h"
#include "certs/ssl_renewal_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/fd.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::certs {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr char kSiteDir[] = "/srv/www/localhost";
constexpr char kDocroot[] = "/srv/www/localhost/public_html";
constexpr char kOtherDocroot[] = "/srv/www/other.test/public_html";
constexpr uid_t kNobody = 65534;

// Answers `lego --help` as lego 4.x does and every other lego call with
// the configured result. Like lego's webroot provider, it writes a token
// file into <webroot>/.well-known/acme-challenge by path; `meanwhile` runs
// first, as the account acting while lego runs.
class FakeLego : public Executor {
 public:
  explicit FakeLego(ProcessResult result) : result_(std::move(result)) {}
  Result<ProcessResult> Run(const Context&, const ProcessOptions& opts) override {
    std::lock_guard lock(mu_);
    if (opts.argv.size() == 2 && opts.argv[1] == "--help") {
      ProcessResult help;
      help.exit_code = 0;
      help.out = "GLOBAL OPTIONS:\n   --domains value, -d value\n";
      return help;
    }
    calls.push_back(opts);
    auto w = std::find(opts.argv.begin(), opts.argv.end(), "--http.webroot");
    if (w != opts.argv.end() && w + 1 != opts.argv.end()) {
      webroot = *(w + 1);
      if (meanwhile) meanwhile();
      std::ofstream(webroot + "/.well-known/acme-challenge/token-1") << "key-authorization";
    }
    return result_;
  }
  std::vector<ProcessOptions> calls;
  std::string webroot;
  std::function<void()> meanwhile;

 private:
  std::mutex mu_;
  ProcessResult result_;
};

class SslIssueHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    const char* sandbox = std::getenv("TARNHOLD_SANDBOX");
    if (!testing::HavePostgres() || sandbox == nullptr || std::string(sandbox) != "1")
      GTEST_SKIP() << "needs TARNHOLD_TEST_PG inside scripts/sandbox.sh";
    ASSERT_NE(scratch_, nullptr);
    for (const char* dir : {"/etc/tarnhold/lego/localhost", "/etc/tarnhold/ssl/localhost",
                            "/srv/www/localhost", "/srv/www/other.test"})
      fs::remove_all(dir);
    // The site configuration gives the account the docroot's parent.
    fs::create_directories(kDocroot);
    fs::create_directories(kOtherDocroot);
    ASSERT_EQ(::chown(kSiteDir, kNobody, kNobody), 0);
    ASSERT_EQ(::chown(kDocroot, kNobody, kNobody), 0);
    ASSERT_TRUE(pool().ExecScript(ctx_,
                                  "TRUNCATE ssl_certificates, ssl_provisioning_task, sites, "
                                  "user_account CASCADE"));
    auto owner = pool().Query(ctx_,
                              "INSERT INTO user_account (username, password_hash, plan) "
                              "VALUES ('nobody', 'x', 'free') RETURNING id");
    ASSERT_TRUE(owner) << owner.error().Message();
    auto site = pool().Query(ctx_,
                             "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
                             "VALUES ('localhost', $1, 'static', '/srv/www/localhost/public_html', "
                             "'/srv/www/localhost/logs') RETURNING id",
                             {db::Text(owner->Get(0, 0))});
    ASSERT_TRUE(site) << site.error().Message();
    site_id_ = std::string(site->Get(0, 0));
    auto task = pool().Query(ctx_,
                             "INSERT INTO ssl_provisioning_task (site_id) VALUES ($1) "
                             "RETURNING id",
                             {db::Text(site_id_)});
    ASSERT_TRUE(task);
    task_id_ = std::string(task->Get(0, 0));
    // Only two of the stages are tracked as steps.
    ASSERT_TRUE(pool().Exec(ctx_,
                            "INSERT INTO ssl_provisioning_step (task_id, step_key, step_name, "
                            "step_order) VALUES ($1, 'issuance', 'Issue', 1), "
                            "($1, 'installation', 'Install', 2)",
                            {db::Text(task_id_)}));
  }

  db::Pool& pool() { return scratch_->pool(); }

  Status Issue(FakeLego& lego, nlohmann::json extra = nlohmann::json::object()) {
    SslIssueHandler handler(pool(), "", "ops@panel.test", {"/srv/www", "/var/www"}, lego);
    daemon::Event ev;
    ev.Type = "ssl.issue";
    ev.Payload = {{"site_id", site_id_}, {"provisioning_task_id", task_id_}};
    if (extra.is_object()) ev.Payload.update(extra);
    return handler.Handle(ev);
  }

  std::string Query(const std::string& sql) {
    auto rows = pool().Query(ctx_, sql, {db::Text(task_id_)});
    EXPECT_TRUE(rows) << rows.error().Message();
    std::string out;
    for (int r = 0; rows && r < rows->size(); ++r) {
      for (int c = 0; c < rows->columns(); ++c)
        out += (c ? "|" : "") +
               (rows->IsNull(r, c) ? std::string("NULL") : std::string(rows->Get(r, c)));
      out += "\n";
    }
    return out;
  }

  const Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  std::string site_id_;
  std::string task_id_;
};

TEST_F(SslIssueHandlerTest, LegoFailureFailsIssuanceAtThirty) {
  ProcessResult failed;
  failed.exit_code = 1;
  failed.out = "flag provided but not defined: -email\n";
  FakeLego lego(failed);
  // What a run of an earlier agent process left behind goes too.
  const std::string stale = "/var/lib/tarnhold/acme-webroots/1-stale/.well-known";
  fs::create_directories(stale);
  fs::create_directory_symlink("/proc/1/fd/9", stale + "/acme-challenge");
  auto st = Issue(lego);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists("/var/lib/tarnhold/acme-webroots/1-stale"));
  const std::string want =
      "lego command failed: exit status 1 | output: flag provided but not defined: -email\n";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(
      Query("SELECT status, progress, error_message FROM ssl_provisioning_task WHERE id = $1"),
      "failed|30|" + want + "\n");
  EXPECT_EQ(Query("SELECT step_key, status, progress, error_message FROM ssl_provisioning_step "
                  "WHERE task_id = $1 ORDER BY step_order"),
            "issuance|failed|0|" + want + "\ninstallation|pending|0|NULL\n");

  // The 4.x order, in the data directory, with the agent's LEGO_ settings;
  // the webroot is this run's private directory, gone after the run.
  ASSERT_EQ(lego.calls.size(), 1u);
  const auto& call = lego.calls[0];
  EXPECT_TRUE(lego.webroot.starts_with("/var/lib/tarnhold/acme-webroots/")) << lego.webroot;
  EXPECT_EQ(call.argv,
            (std::vector<std::string>{"lego", "--email", "ops@panel.test", "--accept-tos", "--http",
                                      "--domains", "localhost", "--http.webroot", lego.webroot,
                                      "--path", "/etc/tarnhold/lego/localhost", "run"}));
  EXPECT_EQ(call.cwd, "/etc/tarnhold/lego/localhost");
  EXPECT_TRUE(call.merge_output);
  EXPECT_EQ(call.extra_env.back(), "LEGO_LOG=true");
  EXPECT_FALSE(fs::exists(lego.webroot));
  EXPECT_EQ(Query("SELECT count(*) FROM ssl_certificates WHERE $1::text IS NOT NULL"), "0\n");
}

// The challenge directory is made in the account's tree as the account, and
// what lego writes by path lands there even when the account swaps a link
// to /etc in while lego runs.
TEST_F(SslIssueHandlerTest, LegoWritesIntoThePinnedChallengeDirectory) {
  ProcessResult failed;
  failed.exit_code = 1;
  FakeLego lego(failed);
  const std::string well_known = std::string(kDocroot) + "/.well-known";
  lego.meanwhile = [&] {
    fs::rename(well_known, well_known + ".moved");
    fs::create_directory_symlink("/etc", well_known);
  };
  ASSERT_FALSE(Issue(lego));
  for (const std::string& dir : {well_known + ".moved", well_known + ".moved/acme-challenge"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, kNobody) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_EQ(ReadFile(well_known + ".moved/acme-challenge/token-1").value_or(""),
            "key-authorization");
  EXPECT_FALSE(fs::exists("/etc/acme-challenge"));
  EXPECT_FALSE(fs::exists(lego.webroot));
}

// Validation refuses before lego runs and before anything is created: links
// planted to lead the webroot out of the account's tree (to /etc, or to
// another tenant's docroot), a docroot outside the allowed places, and a
// contact address that could pass for an option.
TEST_F(SslIssueHandlerTest, RefusedBeforeAnythingIsWritten) {
  const std::string docroot = kDocroot, moved = docroot + ".real";
  const std::string escapes = "path escapes allowed root";
  struct Case {
    const char* name;
    std::function<void()> plant;
    nlohmann::json payload;
    std::string prefix, suffix;
  } cases[] = {
      {"docroot is a link to /etc",
       [&] {
         fs::rename(docroot, moved);
         fs::create_directory_symlink("/etc", docroot);
       },
       {},
       "mkdir webroot: ",
       escapes},
      {".well-known is a link to /etc",
       [&] { fs::create_directory_symlink("/etc", docroot + "/.well-known"); },
       {},
       "mkdir webroot: ",
       escapes},
      {"docroot is a link to another tenant's docroot",
       [&] {
         fs::rename(docroot, moved);
         fs::create_directory_symlink("../other.test/public_html", docroot);
       },
       {},
       "mkdir webroot: ",
       escapes},
      {".well-known is a link into another tenant's docroot",
       [&] {
         fs::create_directory_symlink("../../other.test/public_html", docroot + "/.well-known");
       },
       {},
       "mkdir webroot: ",
       escapes},
      {"docroot outside the roots",
       [&] {
         ASSERT_TRUE(pool().Exec(ctx_, "UPDATE sites SET docroot = '/etc/site' WHERE id = $1",
                                 {db::Text(site_id_)}));
       },
       {},
       "docroot /etc/site is outside the owner's home and the site roots",
       ""},
      {"email that reads as an option",
       [] {},
       {{"email", "--server=https://x.test@x.test"}},
       "invalid email ",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    FakeLego lego(ProcessResult{});
    auto st = Issue(lego, c.payload);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
    EXPECT_TRUE(st.error().Message().ends_with(c.suffix)) << st.error().Message();
    EXPECT_TRUE(lego.calls.empty());
    EXPECT_EQ(Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1"),
              "failed|5\n");
    for (const char* made : {"/etc/.well-known", "/etc/acme-challenge", "/etc/site",
                             "/srv/www/other.test/public_html/.well-known",
                             "/srv/www/other.test/public_html/acme-challenge"})
      EXPECT_FALSE(fs::exists(made)) << made;
    EXPECT_FALSE(fs::exists("/etc/tarnhold/lego/localhost"));
  }
}

TEST_F(SslIssueHandlerTest, MissingIssuedFilesFailInstallationAtSixty) {
  ProcessResult ok;
  ok.exit_code = 0;
  ok.out = "issued\n";
  FakeLego lego(ok);
  auto st = Issue(lego);
  ASSERT_FALSE(st);
  const std::string want =
      "copy fullchain: open /etc/tarnhold/lego/localhost/certificates/localhost.crt: No such file "
      "or directory";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1"),
            "failed|60\n");
  EXPECT_EQ(Query("SELECT step_key, status, progress, coalesce(output_log, error_message) FROM "
                  "ssl_provisioning_step WHERE task_id = $1 ORDER BY step_order"),
            "issuance|completed|100|issued\n\ninstallation|failed|0|" + want + "\n");
  EXPECT_FALSE(fs::exists("/etc/tarnhold/ssl/localhost"));
}

// A renewal that lego cannot finish is logged and recorded on the row; the
// installed files stay exactly as they were and nginx is left alone.
TEST_F(SslIssueHandlerTest, FailedRenewalLeavesTheInstalledFilesAlone) {
  const std::string account = "/etc/tarnhold/lego/localhost/accounts/acme.test/ops@panel.test";
  fs::create_directories(account);
  std::ofstream(account + "/account.json") << "{}";
  const std::string dir = "/etc/tarnhold/ssl/localhost";
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, fs::perms>> installed = {
      {"fullchain.pem", fs::perms(0644)},
      {"cert.pem", fs::perms(0644)},
      {"privkey.pem", fs::perms(0600)}};
  for (const auto& [name, mode] : installed) {
    std::ofstream(dir + "/" + name) << "installed " << name;
    fs::permissions(dir + "/" + name, mode);
  }
  ASSERT_TRUE(pool().Exec(
      ctx_,
      "INSERT INTO ssl_certificates (site_id, primary_domain, domains, status, "
      "certificate_path, private_key_path, auto_renew, expires_at) VALUES "
      "($1, 'localhost', '{localhost}', 'active', $2, $3, true, "
      "now() + interval '5 days')",
      {db::Text(site_id_), db::Text(dir + "/fullchain.pem"), db::Text(dir + "/privkey.pem")}));

  ProcessResult failed;
  failed.exit_code = 5;
  failed.out = "acme: error: 403 :: urn:ietf:params:acme:error:unauthorized\n";
  FakeLego lego(failed);
  SslRenewalWorker worker(pool(), 3600, "", {"/srv/www", "/var/www"}, lego);
  testing::LogCapture logs;
  ASSERT_TRUE(worker.runOnce(ctx_));

  ASSERT_EQ(lego.calls.size(), 1u) << "lego once, and no nginx test or reload";
  const auto& argv = lego.calls[0].argv;
  EXPECT_NE(std::find(argv.begin(), argv.end(), "renew"), argv.end());
  bool logged = false;
  for (const auto& line : logs.Lines())
    logged |= line.find(
                  "[SslRenewal] renew failed for localhost: exit status 5 output=acme: "
                  "error: 403") != std::string::npos;
  EXPECT_TRUE(logged);
  for (const auto& [name, mode] : installed) {
    std::ifstream in(dir + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "installed " + name);
    EXPECT_EQ(fs::status(dir + "/" + name).permissions(), mode) << name;
  }
  EXPECT_EQ(Query("SELECT status || '|' || renewal_error FROM ssl_certificates "
                  "WHERE $1::text IS NOT NULL"),
            "active|exit status 5\n");
}

}  // namespace
}  // namespace tarnhold::certs
