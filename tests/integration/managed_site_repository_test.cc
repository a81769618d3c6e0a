/*
 * Runs the managed-site repository against a migrated scratch database and checks which
 * nginx_managed_sites rows a deploy, a lookup and a disable pick. The suite sets up one server
 * node with two runtimes, whose ids the tests share, and each test starts with that table empty.
 * Rows are planted through the repository or by SQL with a chosen age, and the effects of writes
 * are read back by plain SQL rather than through the repository. Without PostgreSQL the tests are
 * skipped.
 */
#include "sites/managed_site_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/uuid.h"
#include "support/pg_fixture.h"

namespace tarnhold::sites {
namespace {

using namespace std::chrono_literals;

// The runtime ids stay valid for the whole suite because SetUp clears only nginx_managed_sites,
// not the node and runtime rows they come from.
class ManagedSiteRepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
    // One statement does it all: n inserts the node, r1 and r2 each insert a runtime with n's id,
    // and the final SELECT returns both runtime ids as a single row.
    auto rows = scratch_->pool().Query(
        Context::Background().WithTimeout(60s),
        "WITH n AS (INSERT INTO server_nodes (hostname, ip_address) VALUES ('node1', "
        "'127.0.0.1') RETURNING id), r1 AS (INSERT INTO nginx_runtimes (node_id) SELECT id FROM n "
        "RETURNING id), r2 AS (INSERT INTO nginx_runtimes (node_id) SELECT id FROM n RETURNING "
        "id) SELECT (SELECT id FROM r1), (SELECT id FROM r2)");
    ASSERT_TRUE(rows) << rows.error().Message();
    runtime_ = std::string(rows->Get(0, 0));
    other_runtime_ = std::string(rows->Get(0, 1));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!testing::HavePostgres())
      GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
    // With PostgreSQL configured, a missing scratch database is a failure, not a reason to skip.
    ASSERT_TRUE(scratch_) << "suite set-up failed";
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM nginx_managed_sites"));
  }

  static db::Pool& pool() { return scratch_->pool(); }
  ManagedSiteRepository repo() { return ManagedSiteRepository(pool()); }

  // A row as an earlier run (or another tool) left it, `age` old.
  void Insert(const std::optional<std::string>& site_id, const std::string& domain,
              const std::string& path, std::chrono::seconds age) {
    // The age is subtracted from the database's own clock: 60s gives NOW() minus 60 seconds, so a
    // larger age means an older row.
    auto st = pool().Exec(ctx_,
                          "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, "
                          "config_path, updated_at) VALUES ($1, $2, $3, $4, NOW() - $5::int * "
                          "INTERVAL '1 second')",
                          {db::Text(runtime_), site_id ? db::Text(*site_id) : db::Null(),
                           db::Text(domain), db::Text(path), db::Int(age.count())});
    ASSERT_TRUE(st) << st.error().Message();
  }

  // config_path -> enabled, for every row.
  std::map<std::string, bool> Enabled() {
    // Keyed by path, so rows planted in one test need distinct config paths or they would hide
    // each other.
    std::map<std::string, bool> out;
    auto rows = pool().Query(ctx_, "SELECT config_path, enabled FROM nginx_managed_sites");
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    for (int i = 0; i < rows->size(); ++i) out[std::string(rows->Get(i, 0))] = *rows->GetBool(i, 1);
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so these 60 seconds cover one whole
  // test, not one call.
  const Context ctx_ = Context::Background().WithTimeout(60s);
  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  static inline std::string runtime_, other_runtime_;
};

TEST_F(ManagedSiteRepositoryTest, DeployTakesOverTheDomainsRowAndKeepsItsFeatureFlags) {
  const std::string old_site = NewUUID(), site = NewUUID();
  ASSERT_TRUE(
      repo().RecordDeployed(ctx_, other_runtime_, old_site, "a.test", "/old/a.conf", false));
  // Sets enabled and last_deployed_at to the opposite of what a deploy should leave, and turns on
  // cache_enabled, which a deploy must not touch.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE nginx_managed_sites SET enabled = false, cache_enabled = true, "
                          "last_deployed_at = NULL"));

  // Only the domain is the same as before; runtime, site, path and the last flag all differ, so
  // each value read back below shows whether the deploy replaced it.
  ASSERT_TRUE(repo().RecordDeployed(ctx_, runtime_, site, "a.test", "/new/a.conf", true));
  auto rows = pool().Query(ctx_,
                           "SELECT runtime_id, site_id, config_path, enabled, ssl_enabled, "
                           "cache_enabled, last_deployed_at IS NOT NULL, count(*) OVER () FROM "
                           "nginx_managed_sites");
  ASSERT_TRUE(rows) << rows.error().Message();
  // A single row means that the deploy took over the existing one instead of adding another for
  // the domain.
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->Get(0, 0), runtime_);
  EXPECT_EQ(rows->Get(0, 1), site);
  EXPECT_EQ(rows->Get(0, 2), "/new/a.conf");
  EXPECT_TRUE(*rows->GetBool(0, 3));  // enabled again
  EXPECT_TRUE(*rows->GetBool(0, 4));
  EXPECT_TRUE(*rows->GetBool(0, 5));  // not the deploy's to reset
  EXPECT_TRUE(*rows->GetBool(0, 6));

  // A runtime that does not exist is the database's error, returned as is.
  EXPECT_FALSE(repo().RecordDeployed(ctx_, NewUUID(), site, "b.test", "/b.conf", false));
}

// Site A (a.test) has its own row under a former domain and an unclaimed row
// for its domain that is newer; site C (c.test) has no row, but site B's row
// holds c.test.
TEST_F(ManagedSiteRepositoryTest, ScopesChooseTheRowsOfASite) {
  const std::string a = NewUUID(), b = NewUUID(), c = NewUUID();
  // The ages decide the order: the site's own row is the older one (60s), the unclaimed row the
  // newer (10s).
  Insert(a, "old-a.test", "/own-a.conf", 60s);
  Insert(std::nullopt, "a.test", "/unclaimed-a.conf", 10s);
  Insert(b, "c.test", "/b-holds-c.conf", 10s);
  Insert(std::nullopt, "x.test", "/unrelated.conf", 1s);

  struct Case {
    std::string site, domain;
    ManagedScope scope;
    std::optional<std::string> path;
    std::vector<std::string> disabled;
  };
  // For site A, kSite finds its row despite the former domain, kSiteOrUnclaimed returns the newer
  // of two candidates (10s against 60s), and kSiteThenDomain prefers the site's own row though it
  // is older. Disabling under the last two scopes reaches both rows, not just the one returned.
  // For site C only kSiteThenDomain gets to the row that site B holds.
  const std::vector<Case> cases = {
      {a, "a.test", ManagedScope::kSite, "/own-a.conf", {"/own-a.conf"}},
      {a,
       "a.test",
       ManagedScope::kSiteOrUnclaimed,
       "/unclaimed-a.conf",
       {"/own-a.conf", "/unclaimed-a.conf"}},
      {a,
       "a.test",
       ManagedScope::kSiteThenDomain,
       "/own-a.conf",
       {"/own-a.conf", "/unclaimed-a.conf"}},
      {c, "c.test", ManagedScope::kSite, std::nullopt, {}},
      {c, "c.test", ManagedScope::kSiteOrUnclaimed, std::nullopt, {}},
      {c, "c.test", ManagedScope::kSiteThenDomain, "/b-holds-c.conf", {"/b-holds-c.conf"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.domain + " scope " + std::to_string(static_cast<int>(k.scope)));
    auto got = repo().ConfigPath(ctx_, k.site, k.domain, k.scope);
    ASSERT_TRUE(got) << got.error().Message();
    // Finding no row is a success with an empty path, as in two of site C's cases.
    EXPECT_EQ(*got, k.path);
  }
  // Apart from the lookups: every update stamps updated_at, which orders them.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.domain + " scope " + std::to_string(static_cast<int>(k.scope)));
    // Undoes the previous case's Disable, so that each case starts with every row enabled.
    ASSERT_TRUE(pool().Exec(ctx_, "UPDATE nginx_managed_sites SET enabled = true"));
    // Must succeed even when the scope matches no row.
    ASSERT_TRUE(repo().Disable(ctx_, k.site, k.domain, k.scope));
    // Starts from all rows enabled and turns off the case's list. Comparing the whole map also
    // catches a row that was disabled by mistake, such as /unrelated.conf, which no case lists.
    std::map<std::string, bool> want = {{"/own-a.conf", true},
                                        {"/unclaimed-a.conf", true},
                                        {"/b-holds-c.conf", true},
                                        {"/unrelated.conf", true}};
    for (const auto& path : k.disabled) want[path] = false;
    EXPECT_EQ(Enabled(), want);
  }
}

}  // namespace
}  // namespace tarnhold::sites
