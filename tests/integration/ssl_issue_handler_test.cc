// The issue handler's failure paths that the real lego and CA cannot be made
// to take on demand: lego exiting 1, and lego succeeding without leaving
// the files. Runs on real PostgreSQL inside the sandbox (it writes
// /etc/tarnhold/lego); the site's domain is "localhost" so that the
// resolver answers without a hosts entry.
#include "certs/ssl_issue_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/uuid.h"
#include "daemon/event.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::certs {
namespace {

using namespace std::chrono_literals;

// Answers `lego --help` as lego 4.x does and every other lego call with
// the configured result.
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
    return result_;
  }
  std::vector<ProcessOptions> calls;

 private:
  std::mutex mu_;
  ProcessResult result_;
};

class SslIssueHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::ScratchDatabase::Create();
    if (!scratch_) return;
    auto migrated = testing::MigrateAll(scratch_->pool());
    ASSERT_TRUE(migrated) << migrated.error().Message();
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    const char* sandbox = std::getenv("TARNHOLD_SANDBOX");
    if (!testing::HavePostgres() || sandbox == nullptr || std::string(sandbox) != "1")
      GTEST_SKIP() << "needs TARNHOLD_TEST_PG inside scripts/sandbox.sh";
    ASSERT_NE(scratch_, nullptr);
    std::filesystem::remove_all("/etc/tarnhold/lego/localhost");
    std::filesystem::remove_all("/etc/tarnhold/ssl/localhost");
    ASSERT_TRUE(pool().ExecScript(ctx_,
                                  "TRUNCATE ssl_certificates, ssl_provisioning_task, sites, "
                                  "user_account CASCADE"));
    auto owner = pool().Query(ctx_,
                              "INSERT INTO user_account (username, password_hash, plan) "
                              "VALUES ('dave', 'x', 'free') RETURNING id");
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

  Status Issue(FakeLego& lego) {
    SslIssueHandler handler(pool(), "", "ops@panel.test", &lego);
    daemon::Event ev;
    ev.Type = "ssl.issue";
    ev.Payload = {{"site_id", site_id_}, {"provisioning_task_id", task_id_}};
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
  auto st = Issue(lego);
  ASSERT_FALSE(st);
  const std::string want =
      "lego command failed: exit status 1 | output: flag provided but not defined: -email\n";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(
      Query("SELECT status, progress, error_message FROM ssl_provisioning_task WHERE id = $1"),
      "failed|30|" + want + "\n");
  EXPECT_EQ(Query("SELECT step_key, status, progress, error_message FROM ssl_provisioning_step "
                  "WHERE task_id = $1 ORDER BY step_order"),
            "issuance|failed|0|" + want + "\ninstallation|pending|0|NULL\n");

  // The 4.x order, in the data directory, with the agent's LEGO_ settings.
  ASSERT_EQ(lego.calls.size(), 1u);
  const auto& call = lego.calls[0];
  EXPECT_EQ(call.argv, (std::vector<std::string>{"lego", "--email", "ops@panel.test",
                                                 "--accept-tos", "--http", "--domains", "localhost",
                                                 "--http.webroot", "/srv/www/localhost/public_html",
                                                 "--path", "/etc/tarnhold/lego/localhost", "run"}));
  EXPECT_EQ(call.cwd, "/etc/tarnhold/lego/localhost");
  EXPECT_TRUE(call.merge_output);
  EXPECT_EQ(call.extra_env.back(), "LEGO_LOG=true");
  EXPECT_TRUE(
      std::filesystem::is_directory("/srv/www/localhost/public_html/.well-known/acme-challenge"));
  EXPECT_EQ(Query("SELECT count(*) FROM ssl_certificates WHERE $1::text IS NOT NULL"), "0\n");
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
  EXPECT_FALSE(std::filesystem::exists("/etc/tarnhold/ssl/localhost"));
}

}  // namespace
}  // namespace tarnhold::certs
