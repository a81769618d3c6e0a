// The site configuration and deletion handlers, and the nginx actions, when
// something goes wrong: nginx refusing (a test or a reload that fails on
// demand, through a fault runner in place of nginx and systemctl), a run
// whose time went to the wait for the nginx lock, PostgreSQL out of reach
// (a querier that fails chosen statements as an unreachable server does),
// and the same event delivered again. Runs on real PostgreSQL inside the
// sandbox (the handlers write /srv/www, the site logs directory and the
// trash); the managed nginx files live in a scratch directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "daemon/event.h"
#include "nginx/actions.h"
#include "nginx/change_lock.h"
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

const ProcessResult kTestPassed =
    Exited(0, "", "nginx: configuration file /x/nginx.conf test is successful\n");

// The real database, except that statements holding `fault` fail as they do
// when PostgreSQL cannot be reached.
class FlakyDatabase : public db::Querier {
 public:
  FlakyDatabase(db::Querier& real, std::string fault) : real_(real), fault_(std::move(fault)) {}
  Result<db::Rows> Query(const Context& ctx, std::string_view sql,
                         const db::Params& params) override {
    if (sql.find(fault_) != std::string_view::npos) return Fail(Refused());
    return real_.Query(ctx, sql, params);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    if (sql.find(fault_) != std::string_view::npos) return Fail(Refused());
    return real_.ExecScript(ctx, sql);
  }

 private:
  static Error Refused() {
    return Error("failed to connect: connection refused", Code::kUnavailable);
  }
  db::Querier& real_;
  std::string fault_;
};

// Runs `fn` on a thread of its own while this one holds the nginx change
// lock for `hold`, so that fn's run waits that long for it.
template <class Fn>
Status WhileNginxLocked(std::chrono::milliseconds hold, Fn fn) {
  std::optional<nginx::ChangeGuard> guard(std::in_place);
  Status result;
  std::thread run([&] { result = fn(); });
  std::this_thread::sleep_for(hold);
  guard.reset();
  run.join();
  return result;
}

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
  std::string RuntimeScalar(const std::string& sql) {
    auto rows = pool().Query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows && !rows->empty() ? std::string(rows->Get(0, 0)) : "<none>";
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
  const Result<std::string> vhost = ReadFile(vhost_);
  ASSERT_TRUE(vhost);
  Exec("UPDATE sites SET deleted_at = now() WHERE id = $1", {db::Text(site_id_)});

  // A failed test puts the vhost back and touches no file of the site.
  const std::string emerg = "nginx: [emerg] host not found in upstream \"app\"";
  FakeRunner refusing = Nginx(Exited(1, "", emerg + "\n"), Exited(0));
  SiteDeleteHandler refused(pool(), "", {"/srv/www"}, refusing);
  ASSERT_FALSE(refused.Handle(Event(daemon::kEventSiteDeletionRequested)));
  EXPECT_EQ(Outcome(), "delete_failed|nginx validation failed after disabling vhost: " + emerg);
  EXPECT_EQ(ReadFile(vhost_).value_or("<missing>"), *vhost);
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

// A run whose deadline went to the wait for the nginx lock still records
// how it ended: its outcome writes have a budget of their own.
TEST_F(SiteHandlersTest, RunThatSpentItsTimeOnTheNginxLockStillRecordsItsOutcome) {
  constexpr auto kDeadline = 1s;
  constexpr auto kHold = 2s;
  const std::string emerg = "nginx: [emerg] unknown directive \"bogus\" in " + vhost_ + ":3";
  struct Case {
    const char* name;
    ProcessResult test;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nginx took it", kTestPassed, "applied|"},
      {"nginx refused it", Exited(1, "", emerg + "\n"), "failed|" + emerg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE sites SET config_status = 'pending' WHERE id = $1", {db::Text(site_id_)});
    FakeRunner runner = Nginx(c.test, Exited(0));
    SiteConfigHandler handler(pool(), "", {"/srv/www"}, runner, kDeadline);
    Status st = WhileNginxLocked(
        kHold, [&] { return handler.Handle(Event(daemon::kEventSiteConfigRequested)); });
    EXPECT_EQ(bool(st), c.want == "applied|");
    EXPECT_EQ(Outcome(), c.want);
  }

  // The removal's next read runs out of time after the wait: the site reads
  // delete_failed (for the reconciler to drive again), not "deleting".
  Exec("UPDATE sites SET deleted_at = now() WHERE id = $1", {db::Text(site_id_)});
  FakeRunner ok = Nginx(kTestPassed, Exited(0));
  SiteDeleteHandler deleter(pool(), "", {"/srv/www"}, ok, kDeadline);
  Status st = WhileNginxLocked(
      kHold, [&] { return deleter.Handle(Event(daemon::kEventSiteDeletionRequested)); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Outcome().starts_with("delete_failed|")) << Outcome();
  EXPECT_NE(Outcome().find("deadline exceeded"), std::string::npos) << Outcome();
  EXPECT_EQ(Scalar("SELECT enabled::text FROM nginx_managed_sites WHERE site_id = $1"), "false");
}

TEST_F(SiteHandlersTest, ReplayedConfigurationConvergesWithoutRedoingWork) {
  daemon::Event ev = Event(daemon::kEventSiteConfigRequested);
  ev.Timestamp = std::chrono::system_clock::now();
  auto handle = [&](const daemon::Event& e) {
    FakeRunner runner = Nginx(kTestPassed, Exited(0));
    SiteConfigHandler handler(pool(), "", {"/srv/www"}, runner);
    Status st = handler.Handle(e);
    EXPECT_TRUE(st) << st.error().Message();
    return runner.calls.size();
  };
  ASSERT_EQ(handle(ev), 2u) << "test and reload";
  ASSERT_EQ(Outcome(), "applied|");
  const std::string applied_at = Scalar("SELECT last_applied_at::text FROM sites WHERE id = $1");

  // The same event again: already done, nginx untouched, nothing rewritten.
  EXPECT_EQ(handle(ev), 0u);
  EXPECT_EQ(Outcome(), "applied|");
  EXPECT_EQ(Scalar("SELECT last_applied_at::text FROM sites WHERE id = $1"), applied_at);

  // A later event, an event without a timestamp and a repair request each
  // run the whole flow: only the event that was already carried out stops.
  daemon::Event later = ev;
  later.Timestamp = std::chrono::system_clock::now() + 1s;
  daemon::Event untimed = ev;
  untimed.Timestamp.reset();
  daemon::Event repair = ev;
  repair.Payload["repair"] = true;
  for (const daemon::Event* e : {&later, &untimed, &repair}) EXPECT_EQ(handle(*e), 2u);

  // A run that died before "applied" was stored is finished by the replay.
  Exec("UPDATE sites SET config_status = 'generating' WHERE id = $1", {db::Text(site_id_)});
  EXPECT_EQ(handle(ev), 2u);
  EXPECT_EQ(Outcome(), "applied|");
}

// PostgreSQL out of reach is no outcome: the handler asks for another
// delivery and records nothing, and that delivery finishes the work.
TEST_F(SiteHandlersTest, UnreachableDatabaseMeansDeliverAgainAndTheReplayFinishes) {
  FakeRunner runner = Nginx(kTestPassed, Exited(0));
  struct Case {
    const char* name;
    const char* fault;    // statements that fail
    std::string outcome;  // the row after the first delivery
    bool host_touched;
  };
  const std::vector<Case> configure = {
      {"down from the start", "", "pending|", false},
      {"down when applied is written", "last_applied_at = ", "generating|", true},
  };
  for (const Case& c : configure) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE sites SET config_status = 'pending' WHERE id = $1", {db::Text(site_id_)});
    sfs::remove_all(kSiteDir);
    FlakyDatabase flaky(pool(), c.fault);
    SiteConfigHandler handler(flaky, "", {"/srv/www"}, runner);
    auto st = handler.Handle(Event(daemon::kEventSiteConfigRequested));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_EQ(Outcome(), c.outcome);
    EXPECT_EQ(sfs::exists(kDocroot), c.host_touched);
    ASSERT_TRUE(Configure(runner));
    EXPECT_EQ(Outcome(), "applied|");
  }

  Exec("UPDATE sites SET deleted_at = now() WHERE id = $1", {db::Text(site_id_)});
  const std::vector<Case> remove = {
      {"down from the start", "", "applied|", false},
      {"down after the vhost moved", "UPDATE nginx_managed_sites", "deleting|", true},
  };
  for (const Case& c : remove) {
    SCOPED_TRACE(c.name);
    FlakyDatabase flaky(pool(), c.fault);
    SiteDeleteHandler handler(flaky, "", {"/srv/www"}, runner);
    auto st = handler.Handle(Event(daemon::kEventSiteDeletionRequested));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_EQ(Outcome(), c.outcome);
    EXPECT_EQ(sfs::exists(vhost_), !c.host_touched);
    EXPECT_TRUE(sfs::exists(kDocroot)) << "the tree moves only after the vhost is recorded";
  }
  SiteDeleteHandler deleter(pool(), "", {"/srv/www"}, runner);
  ASSERT_TRUE(deleter.Handle(Event(daemon::kEventSiteDeletionRequested)));
  EXPECT_EQ(Outcome(), "deleted|");
  EXPECT_EQ(Scalar("SELECT enabled::text FROM nginx_managed_sites WHERE site_id = $1"), "false");
  EXPECT_FALSE(sfs::exists(kDocroot));
}

// An action whose time went to the wait for the nginx lock records its
// outcome; the same event delivered again finds it recorded and does
// nothing.
TEST_F(SiteHandlersTest, NginxActionRecordsItsOutcomeAfterALongLockWaitAndOnlyOnce) {
  FakeRunner runner = Nginx(kTestPassed, Exited(0));
  nginx::NginxOperationsHandler handler(pool(), "", runner, 1s);
  daemon::Event ev;
  ev.Type = std::string(daemon::kEventNginxRuntimeAction);
  ev.ID = "0f6f7a8e-9a43-4c4e-8a4f-5f2f1b4f9c01";
  ev.Payload = {{"action", "reload"}, {"triggered_by", "ops"}};
  ASSERT_TRUE(WhileNginxLocked(2s, [&] { return handler.Handle(ev); }));
  EXPECT_EQ(RuntimeScalar("SELECT string_agg(status || '|' || triggered_by, ',') FROM "
                          "nginx_reload_events WHERE metadata->>'event_id' = "
                          "'0f6f7a8e-9a43-4c4e-8a4f-5f2f1b4f9c01'"),
            "success|ops");
  EXPECT_EQ(RuntimeScalar("SELECT last_reload_status FROM nginx_runtimes"), "success");

  const size_t calls = runner.calls.size();
  ASSERT_TRUE(handler.Handle(ev));
  EXPECT_EQ(runner.calls.size(), calls) << "no second reload";
  EXPECT_EQ(RuntimeScalar("SELECT count(*) FROM nginx_reload_events"), "1");
}

}  // namespace
}  // namespace tarnhold::sites
