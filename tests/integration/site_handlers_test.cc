// The site configuration and deletion handlers when nginx refuses: a test
// or a reload that fails on demand, through a fault runner in place of nginx
// and systemctl. Runs on real PostgreSQL inside the sandbox (the handlers
// write /srv/www, the site logs directory and the trash); the managed nginx
// files live in a scratch directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "daemon/event.h"
#include "sites/site_config_handler.h"
#include "sites/site_delete_handler.h"
#include "sites/templates.h"
#include "support/fake_runner.h"
#include "support/pg_fixture.h"

namespace tarnhold::sites {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;

constexpr char kSiteDir[] = "/srv/www/cfg.test";
constexpr char kDocroot[] = "/srv/www/cfg.test/public_html";

std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const ProcessResult kTestPassed =
    Exited(0, "", "nginx: configuration file /x/nginx.conf test is successful\n");

class SiteHandlersTest : public ::testing::Test {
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
    char tmpl[] = "/tmp/site-handlers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sfs::remove_all(kSiteDir);
    std::ofstream(dir_ + "/nginx.conf") << "events {}\nhttp {\n}\n";
    vhost_ = dir_ + "/sites/cfg.test.conf";

    Exec(
        "TRUNCATE nginx_managed_sites, nginx_runtimes, server_nodes, templates, sites, "
        "user_account CASCADE");
    Initializer templates(pool(), dir_ + "/templates");
    ASSERT_TRUE(templates.Initialize(ctx_));
    Exec(
        "INSERT INTO server_nodes (hostname, ip_address, is_localhost) "
        "VALUES ('local', '127.0.0.1', true)");
    Exec(
        "INSERT INTO nginx_runtimes (node_id, is_installed, nginx_binary_path, nginx_config_path, "
        "nginx_service_name, managed_sites_path, managed_include_path) "
        "SELECT id, true, '/usr/sbin/nginx', $1, 'tarnhold-nginx', $2, $3 FROM server_nodes",
        {db::Text(dir_ + "/nginx.conf"), db::Text(dir_ + "/sites"), db::Text(dir_ + "/includes")});
    auto site = pool().Query(ctx_,
                             "WITH owner AS (INSERT INTO user_account (username, password_hash, "
                             "plan) VALUES ('nobody', 'x', 'free') RETURNING id) "
                             "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir) "
                             "SELECT 'cfg.test', id, 'static', $1, $2 FROM owner RETURNING id",
                             {db::Text(kDocroot), db::Text(std::string(kSiteDir) + "/logs")});
    ASSERT_TRUE(site) << site.error().Message();
    site_id_ = std::string(site->Get(0, 0));
  }
  void TearDown() override {
    if (!dir_.empty()) sfs::remove_all(dir_);
  }

  db::Pool& pool() { return scratch_->pool(); }
  void Exec(const std::string& sql, const db::Params& params = {}) {
    auto r = pool().Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Scalar(const std::string& sql) {
    auto rows = pool().Query(ctx_, sql, {db::Text(site_id_)});
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "<none>";
  }
  std::string Outcome() {
    return Scalar(
        "SELECT config_status || '|' || coalesce(config_error, '') FROM sites "
        "WHERE id = $1");
  }
  daemon::Event Event(std::string_view type) {
    daemon::Event ev;
    ev.Type = std::string(type);
    ev.Payload = {{"site_id", site_id_}};
    return ev;
  }
  // nginx -t answers `test`, systemctl reload answers `reload`.
  static FakeRunner Nginx(ProcessResult test, ProcessResult reload) {
    return FakeRunner([=](const ProcessOptions& o) -> Result<ProcessResult> {
      return o.argv.at(0) == "systemctl" ? reload : test;
    });
  }
  Status Configure(Executor& runner) {
    SiteConfigHandler handler(pool(), "", {"/srv/www"}, runner);
    return handler.Handle(Event(daemon::kEventSiteConfigRequested));
  }

  const Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  std::string dir_;
  std::string vhost_;
  std::string site_id_;
};

TEST_F(SiteHandlersTest, ConfigurationThatNginxRefusesFailsTheSite) {
  struct Case {
    const char* name;
    ProcessResult test;
    ProcessResult reload;
    std::string want;  // config_error
    bool vhost_kept;
  };
  const std::string emerg = "nginx: [emerg] unknown directive \"bogus\" in " + vhost_ + ":3";
  const std::vector<Case> cases = {
      {"failed test", Exited(1, "", emerg + "\nnginx: configuration file test failed\n"), Exited(0),
       emerg, false},
      {"failed reload", kTestPassed, Exited(5, "", "Job for tarnhold-nginx.service failed.\n"),
       "nginx reload failed: Job for tarnhold-nginx.service failed.\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove(vhost_);
    FakeRunner runner = Nginx(c.test, c.reload);
    auto st = Configure(runner);
    ASSERT_FALSE(st);
    EXPECT_EQ(Outcome(), "failed|" + c.want);
    EXPECT_EQ(sfs::exists(vhost_), c.vhost_kept);
    EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_managed_sites WHERE site_id = $1"), "0");
  }
  // The runner is the only way to nginx: with a passing one the site applies.
  FakeRunner ok = Nginx(kTestPassed, Exited(0));
  ASSERT_TRUE(Configure(ok));
  EXPECT_EQ(Outcome(), "applied|");
  EXPECT_EQ(ok.calls.back(), (std::vector<std::string>{"systemctl", "reload", "tarnhold-nginx"}));
}

TEST_F(SiteHandlersTest, DeletionThatNginxRefusesKeepsTheVhostAndTheFiles) {
  FakeRunner ok = Nginx(kTestPassed, Exited(0));
  ASSERT_TRUE(Configure(ok));
  const std::optional<std::string> vhost = Slurp(vhost_);
  ASSERT_TRUE(vhost);
  Exec("UPDATE sites SET deleted_at = now() WHERE id = $1", {db::Text(site_id_)});

  // A failed test puts the vhost back and touches no file of the site.
  const std::string emerg = "nginx: [emerg] host not found in upstream \"app\"";
  FakeRunner refusing = Nginx(Exited(1, "", emerg + "\n"), Exited(0));
  SiteDeleteHandler refused(pool(), "", {"/srv/www"}, refusing);
  ASSERT_FALSE(refused.Handle(Event(daemon::kEventSiteDeletionRequested)));
  EXPECT_EQ(Outcome(), "delete_failed|nginx validation failed after disabling vhost: " + emerg);
  EXPECT_EQ(Slurp(vhost_), vhost);
  EXPECT_TRUE(sfs::exists(kDocroot));
  EXPECT_EQ(refusing.calls.size(), 1u) << "no reload after a failed test";

  // A failed reload leaves the vhost disabled and the removal goes on.
  FakeRunner failing = Nginx(kTestPassed, Exited(5, "", "Job failed.\n"));
  SiteDeleteHandler deleted(pool(), "", {"/srv/www"}, failing);
  ASSERT_TRUE(deleted.Handle(Event(daemon::kEventSiteDeletionRequested)));
  EXPECT_EQ(Outcome(), "deleted|");
  EXPECT_FALSE(sfs::exists(vhost_));
  EXPECT_FALSE(sfs::exists(kDocroot));
  EXPECT_EQ(failing.calls.back(),
            (std::vector<std::string>{"systemctl", "reload", "tarnhold-nginx"}));
}

}  // namespace
}  // namespace tarnhold::sites
