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
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/fake_runner.h"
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
// first, as the account acting while lego runs. With `crt` set it leaves
// them as lego's issued files; with `hang` it runs until its context ends
// and is killed, as the real runner reports it. `nginx -t` passes; a
// reload passes while `reload_ok`.
class FakeLego : public Executor {
 public:
  explicit FakeLego(ProcessResult result) : result_(std::move(result)) {}
  Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts) override {
    std::lock_guard lock(mu_);
    if (opts.argv.size() == 2 && opts.argv[1] == "--help") {
      ProcessResult help;
      help.exit_code = 0;
      help.out = "GLOBAL OPTIONS:\n   --domains value, -d value\n";
      return help;
    }
    if (opts.argv[0] != "lego") {
      nginx_calls.push_back(opts.argv);
      all_calls.push_back(opts.argv[1] == "-t" ? "nginx -t" : "reload");
      if (opts.argv[1] == "-t")
        return Exited(0, "", "nginx: configuration file /x/nginx.conf test is successful\n");
      return reload_ok ? Exited(0) : Exited(1, "", "reload refused\n");
    }
    calls.push_back(opts);
    all_calls.push_back("lego");
    auto w = std::find(opts.argv.begin(), opts.argv.end(), "--http.webroot");
    if (w != opts.argv.end() && w + 1 != opts.argv.end()) {
      webroot = *(w + 1);
      if (meanwhile) meanwhile();
      std::ofstream(webroot + "/.well-known/acme-challenge/token-1") << "key-authorization";
    }
    if (hang) {
      while (ctx.SleepFor(10ms)) {
      }
      return Fail(ctx.Err());
    }
    if (!crt.empty()) {
      auto p = std::find(opts.argv.begin(), opts.argv.end(), "--path");
      const std::string dir = *(p + 1) + "/certificates";
      fs::create_directories(dir);
      std::ofstream(dir + "/localhost.crt") << crt;
      std::ofstream(dir + "/localhost.key") << key;
    }
    return result_;
  }
  std::vector<ProcessOptions> calls;
  std::vector<std::vector<std::string>> nginx_calls;
  std::vector<std::string> all_calls;  // "lego", "nginx -t", "reload" in order
  std::string webroot;
  std::function<void()> meanwhile;
  bool hang = false;
  std::string crt, key;
  bool reload_ok = true;

 private:
  std::mutex mu_;
  ProcessResult result_;
};

// A self-signed certificate for "localhost" and its key, valid for `days`.
std::pair<std::string, std::string> MakeCertificate(int days) {
  char tmpl[] = "/tmp/ssl-cert.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::string dir = tmpl;
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
      "/k.pem -out " + dir + "/c.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost " +
      "-days " + std::to_string(days) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::pair<std::string, std::string> out{ReadFile(dir + "/c.pem").value_or(""),
                                          ReadFile(dir + "/k.pem").value_or("")};
  fs::remove_all(dir);
  return out;
}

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
    for (const char* dir :
         {"/etc/tarnhold/lego/localhost", "/etc/tarnhold/ssl/localhost",
          "/etc/tarnhold/ssl/.reload-pending", "/srv/www/localhost", "/srv/www/other.test"})
      fs::remove_all(dir);
    // The site configuration gives the account the docroot's parent.
    fs::create_directories(kDocroot);
    fs::create_directories(kOtherDocroot);
    ASSERT_EQ(::chown(kSiteDir, kNobody, kNobody), 0);
    ASSERT_EQ(::chown(kDocroot, kNobody, kNobody), 0);
    ASSERT_TRUE(pool().ExecScript(ctx_,
                                  "TRUNCATE ssl_certificates, ssl_provisioning_task, sites, "
                                  "nginx_runtimes, server_nodes, user_account CASCADE"));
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

  Status Issue(FakeLego& lego, nlohmann::json extra = nlohmann::json::object(),
               std::chrono::milliseconds deadline = kIssueRunDeadline) {
    SslIssueHandler handler(pool(), "", "ops@panel.test", {"/srv/www", "/var/www"}, lego, deadline);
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

// lego killed at the run's deadline: the failure is still recorded, on the
// task and on the step, because outcome writes have a budget of their own.
TEST_F(SslIssueHandlerTest, LegoKilledAtTheDeadlineStillFailsTheTask) {
  FakeLego lego(ProcessResult{});
  lego.hang = true;
  auto st = Issue(lego, nlohmann::json::object(), 1500ms);
  ASSERT_FALSE(st);
  const std::string want = "lego command failed: context deadline exceeded | output: ";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(
      Query("SELECT status, progress, error_message FROM ssl_provisioning_task WHERE id = $1"),
      "failed|30|" + want + "\n");
  EXPECT_EQ(Query("SELECT step_key, status, error_message FROM ssl_provisioning_step "
                  "WHERE task_id = $1 ORDER BY step_order"),
            "issuance|failed|" + want + "\ninstallation|pending|NULL\n");
}

// The whole payload is read before anything happens: a task id that is no
// id touches no row at all, and a name or address the run cannot use fails
// the task where the flow reports it, before lego or any directory. No log
// line or stored error carries more than an excerpt of a field.
TEST_F(SslIssueHandlerTest, PayloadCheckedWholeBeforeAnyWork) {
  const std::string huge(8 << 20, 'x');
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::string error;
    std::string task;  // the task row afterwards
  } cases[] = {
      {"task id of 8 MiB",
       {{"provisioning_task_id", huge}},
       "invalid provisioning_task_id: invalid UUID length: 8388608",
       "pending|0|NULL"},
      {"task id not a string",
       {{"provisioning_task_id", 42}},
       "invalid provisioning_task_id: not a string",
       "pending|0|NULL"},
      {"first domain of 8 MiB",
       {{"domains", {huge}}},
       "invalid primary_domain (8388608 bytes): longer than 253 characters",
       ""},
      {"second domain no host name",
       {{"domains", {"localhost", "a b"}}},
       "invalid domain \"a b\": not a host name",
       ""},
      {"email of 8 MiB", {{"email", huge}}, "invalid email (8388608 bytes): too long", ""},
  };
  const std::map<std::string, int> progress = {
      {"first domain of 8 MiB", 0}, {"second domain no host name", 0}, {"email of 8 MiB", 5}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FakeLego lego(Exited(0));
    testing::LogCapture logs;
    auto st = Issue(lego, c.payload);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.task.empty()) c.task = "failed|" + std::to_string(progress.at(c.name)) + "|" + c.error;
    EXPECT_EQ(Query("SELECT status, progress, error_message FROM ssl_provisioning_task "
                    "WHERE id = $1"),
              c.task + "\n");
    EXPECT_TRUE(lego.calls.empty());
    EXPECT_FALSE(fs::exists("/etc/tarnhold/lego/localhost"));
    EXPECT_FALSE(fs::exists(std::string(kDocroot) + "/.well-known"));
    log::Logf("[test] end");
    ASSERT_TRUE(logs.WaitFor([](const std::vector<std::string>& lines) {
      return !lines.empty() && lines.back() == "[test] end";
    }));
    for (const auto& line : logs.Lines()) EXPECT_LE(line.size(), 2048u) << line.substr(0, 200);
  }
}

// A replay converges: a completed task is done; after a crash between the
// installation and the task's completion, or between lego and the
// installation, the certificate lego issued is installed without another
// order, the step that completed keeps its output, and the row is written
// once.
TEST_F(SslIssueHandlerTest, ReplayOrdersOnceAndRecordsOnce) {
  auto [crt, key] = MakeCertificate(90);
  ASSERT_FALSE(crt.empty());
  FakeLego lego(Exited(0, "issued\n"));
  lego.crt = crt;
  lego.key = key;
  ASSERT_TRUE(Issue(lego));
  ASSERT_EQ(lego.calls.size(), 1u);
  const std::string done = "completed|100\n";
  const std::string steps =
      "issuance|completed|issued\n\ninstallation|completed|" +
      std::string("Installed certificate files in /etc/tarnhold/ssl/localhost\n");
  auto task = [&] {
    return Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1");
  };
  auto step_rows = [&] {
    return Query(
        "SELECT step_key, status, output_log FROM ssl_provisioning_step "
        "WHERE task_id = $1 ORDER BY step_order");
  };
  auto certs = [&] {
    return Query("SELECT count(*) FROM ssl_certificates WHERE $1::text IS NOT NULL");
  };
  ASSERT_EQ(task(), done);
  ASSERT_EQ(step_rows(), steps);

  {
    SCOPED_TRACE("completed task");
    testing::LogCapture logs;
    ASSERT_TRUE(Issue(lego));
    const std::string said =
        "[SSL] event already done: ssl_provisioning_task " + task_id_ + " is completed";
    EXPECT_TRUE(logs.WaitFor([&](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), said) != lines.end();
    }));
  }
  {
    SCOPED_TRACE("crash before the task was completed");
    ASSERT_TRUE(pool().Exec(
        ctx_, "UPDATE ssl_provisioning_task SET status = 'processing', progress = 85 WHERE id = $1",
        {db::Text(task_id_)}));
    ASSERT_TRUE(Issue(lego));
    EXPECT_EQ(task(), done);
    EXPECT_EQ(step_rows(), steps);
  }
  {
    SCOPED_TRACE("crash between lego and the installation");
    fs::remove_all("/etc/tarnhold/ssl/localhost");
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM ssl_certificates"));
    ASSERT_TRUE(pool().Exec(
        ctx_, "UPDATE ssl_provisioning_task SET status = 'processing', progress = 55 WHERE id = $1",
        {db::Text(task_id_)}));
    ASSERT_TRUE(
        pool().Exec(ctx_,
                    "UPDATE ssl_provisioning_step SET status = 'pending', output_log = NULL "
                    "WHERE step_key = 'installation'"));
    ASSERT_TRUE(Issue(lego));
    EXPECT_EQ(task(), done);
    EXPECT_EQ(step_rows(), steps);
    EXPECT_EQ(ReadFile("/etc/tarnhold/ssl/localhost/fullchain.pem").value_or(""), crt);
  }
  EXPECT_EQ(lego.calls.size(), 1u) << "one certificate order";
  EXPECT_EQ(certs(), "1\n");
}

// PostgreSQL out of reach: the event is to be delivered again; nothing is
// recorded as failed and nothing on the host is touched.
TEST_F(SslIssueHandlerTest, UnreachableDatabaseRetriesLater) {
  auto closed = db::Pool::Create("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2");
  ASSERT_TRUE(closed) << closed.error().Message();
  for (bool with_task : {true, false}) {
    SCOPED_TRACE(with_task ? "with a task" : "without a task");
    FakeLego lego(Exited(0));
    SslIssueHandler handler(**closed, "", "ops@panel.test", {"/srv/www"}, lego);
    daemon::Event ev;
    ev.Type = "ssl.issue";
    ev.Payload = {{"site_id", site_id_}};
    if (with_task) ev.Payload["provisioning_task_id"] = task_id_;
    auto st = handler.Handle(ev);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_TRUE(lego.calls.empty());
    EXPECT_FALSE(fs::exists("/etc/tarnhold/lego/localhost"));
  }
  EXPECT_EQ(Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1"),
            "pending|0\n");
}

// PostgreSQL goes away while lego runs: the run records nothing final and
// asks for a later delivery; that delivery installs what lego issued
// without a second order.
TEST_F(SslIssueHandlerTest, OutageWhileLegoRunsRetriesThenConverges) {
  auto [crt, key] = MakeCertificate(90);
  ASSERT_FALSE(crt.empty());
  auto admin = db::Pool::Create(std::getenv("TARNHOLD_TEST_PG"));
  ASSERT_TRUE(admin) << admin.error().Message();
  // The handler's own pool, told apart from the test's by its name.
  const std::string url = scratch_->url();
  auto own = db::Pool::Create(url + (url.find('?') == std::string::npos ? "?" : "&") +
                              "application_name=ssl-outage");
  ASSERT_TRUE(own) << own.error().Message();
  const std::string name = scratch_->name();
  auto allow = [&](bool on) {
    auto st = (*admin)->Exec(
        ctx_, "ALTER DATABASE \"" + name + "\" ALLOW_CONNECTIONS " + (on ? "true" : "false"));
    ASSERT_TRUE(st) << st.error().Message();
  };
  FakeLego lego(Exited(0, "issued\n"));
  lego.crt = crt;
  lego.key = key;
  lego.meanwhile = [&] {
    allow(false);
    ASSERT_TRUE((*admin)->Exec(ctx_,
                               "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE datname = $1 AND application_name = 'ssl-outage'",
                               {db::Text(name)}));
  };
  daemon::Event ev;
  ev.Type = "ssl.issue";
  ev.Payload = {{"site_id", site_id_}, {"provisioning_task_id", task_id_}};
  {
    SslIssueHandler handler(**own, "", "ops@panel.test", {"/srv/www", "/var/www"}, lego);
    auto st = handler.Handle(ev);
    allow(true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  }
  EXPECT_EQ(Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1"),
            "processing|30\n");
  lego.meanwhile = nullptr;
  ASSERT_TRUE(Issue(lego));
  EXPECT_EQ(Query("SELECT status, progress FROM ssl_provisioning_task WHERE id = $1"),
            "completed|100\n");
  EXPECT_EQ(Query("SELECT step_key, status FROM ssl_provisioning_step WHERE task_id = $1 "
                  "ORDER BY step_order"),
            "issuance|completed\ninstallation|completed\n");
  EXPECT_EQ(lego.calls.size(), 1u) << "one certificate order";
  EXPECT_EQ(Query("SELECT count(*) FROM ssl_certificates WHERE $1::text IS NOT NULL"), "1\n");
}

// A renewal whose reload failed stays "reload pending" across passes and a
// restart: each pass first validates and reloads until one succeeds, even
// when nothing new is renewed; then no pass reloads again.
TEST_F(SslIssueHandlerTest, RenewalReloadStaysPendingUntilOneSucceeds) {
  const std::string account = "/etc/tarnhold/lego/localhost/accounts/acme.test/ops@panel.test";
  fs::create_directories(account);
  std::ofstream(account + "/account.json") << "{}";
  auto [old_crt, old_key] = MakeCertificate(5);
  auto [crt, key] = MakeCertificate(90);
  ASSERT_FALSE(old_crt.empty() || crt.empty());
  const std::string dir = "/etc/tarnhold/ssl/localhost";
  fs::create_directories(dir);
  std::ofstream(dir + "/fullchain.pem") << old_crt;
  std::ofstream(dir + "/privkey.pem") << old_key;
  ASSERT_TRUE(pool().Exec(
      ctx_,
      "WITH n AS (INSERT INTO server_nodes (hostname, ip_address, is_localhost) "
      "VALUES ('local', '127.0.0.1', true) RETURNING id) "
      "INSERT INTO nginx_runtimes (node_id, is_installed, nginx_binary_path, nginx_config_path, "
      "nginx_service_name) SELECT id, true, '/usr/sbin/nginx', '/x/nginx.conf', "
      "'tarnhold-nginx' FROM n"));
  ASSERT_TRUE(pool().Exec(
      ctx_,
      "INSERT INTO ssl_certificates (site_id, primary_domain, domains, status, "
      "certificate_path, private_key_path, auto_renew, expires_at) VALUES "
      "($1, 'localhost', '{localhost}', 'active', $2, $3, true, now() + interval '5 days')",
      {db::Text(site_id_), db::Text(dir + "/fullchain.pem"), db::Text(dir + "/privkey.pem")}));

  FakeLego lego(Exited(0, "renewed\n"));
  lego.crt = crt;
  lego.key = key;
  lego.reload_ok = false;
  auto pass = [&] {
    lego.all_calls.clear();
    // A fresh worker each time, as after a restart.
    SslRenewalWorker worker(pool(), 3600, "", {"/srv/www", "/var/www"}, lego);
    EXPECT_TRUE(worker.runOnce(ctx_));
    return lego.all_calls;
  };
  using Calls = std::vector<std::string>;
  EXPECT_EQ(pass(), (Calls{"lego", "nginx -t", "reload"}));
  EXPECT_EQ(ReadFile(dir + "/fullchain.pem").value_or(""), crt);
  EXPECT_EQ(pass(), (Calls{"nginx -t", "reload"})) << "still pending, nothing due";
  lego.reload_ok = true;
  EXPECT_EQ(pass(), (Calls{"nginx -t", "reload"}));
  EXPECT_EQ(pass(), Calls{}) << "loaded: nothing pending";
}

// A pass that installed renewed files but could not record them left the
// row with the old expiry: the next pass, finding the files in place,
// records them instead of leaving the row due for ever.
TEST_F(SslIssueHandlerTest, RenewalRecordsFilesAnEarlierPassInstalled) {
  const std::string account = "/etc/tarnhold/lego/localhost/accounts/acme.test/ops@panel.test";
  fs::create_directories(account);
  std::ofstream(account + "/account.json") << "{}";
  auto [crt, key] = MakeCertificate(90);
  ASSERT_FALSE(crt.empty());
  for (const std::string& dir : {std::string("/etc/tarnhold/lego/localhost/certificates"),
                                 std::string("/etc/tarnhold/ssl/localhost")}) {
    fs::create_directories(dir);
    const bool lego_dir = dir.ends_with("certificates");
    std::ofstream(dir + (lego_dir ? "/localhost.crt" : "/fullchain.pem")) << crt;
    std::ofstream(dir + (lego_dir ? "/localhost.key" : "/privkey.pem")) << key;
  }
  ASSERT_TRUE(pool().Exec(
      ctx_,
      "INSERT INTO ssl_certificates (site_id, primary_domain, domains, status, "
      "certificate_path, private_key_path, auto_renew, expires_at) VALUES "
      "($1, 'localhost', '{localhost}', 'active', '/etc/tarnhold/ssl/localhost/fullchain.pem', "
      "'/etc/tarnhold/ssl/localhost/privkey.pem', true, now() + interval '5 days')",
      {db::Text(site_id_)}));
  FakeLego lego(Exited(0, "no renewal\n"));
  SslRenewalWorker worker(pool(), 3600, "", {"/srv/www", "/var/www"}, lego);
  ASSERT_TRUE(worker.runOnce(ctx_));
  EXPECT_EQ(lego.all_calls, std::vector<std::string>{"lego"});
  EXPECT_EQ(Query("SELECT expires_at > now() + interval '60 days', renewal_error IS NULL "
                  "FROM ssl_certificates WHERE $1::text IS NOT NULL"),
            "t|t\n");
}

}  // namespace
}  // namespace tarnhold::certs
