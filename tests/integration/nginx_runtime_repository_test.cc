/*
 * Checks how nginx runtime rows and their history are stored, by running the repositories and the
 * initializer against a real PostgreSQL and reading the tables back with plain SQL. The tests
 * share one migrated database for the whole suite, and SetUp empties the node and runtime tables
 * before each of them. A test usually adds a node first, because a runtime row belongs to one,
 * then stores a detected runtime through the repository and changes it. The checks centre on which
 * row counts as the local one, which columns each writer may touch, and how NULL and missing rows
 * come back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "base/uuid.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "nginx/initializer.h"
#include "nginx/runtime.h"
#include "support/pg_fixture.h"

namespace tarnhold::nginx {
namespace {

using namespace std::chrono_literals;

class NginxRuntimeRepositoryTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. It only returns early when something is missing and leaves
  // scratch_ null; SetUp then skips when there is no PostgreSQL and fails when there is one but
  // the database could not be made.
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
  }
  // scratch_ is static, so without this it would live on until the program exits.
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    ASSERT_NE(scratch_, nullptr);
    // Runtimes go first because each one names its node in node_id.
    Exec("DELETE FROM nginx_runtimes");
    Exec("DELETE FROM server_nodes");
  }

  db::Pool& pool() { return scratch_->pool(); }
  // Each call starts a new 30 seconds, so the limit applies to a single operation and not to the
  // whole test.
  Context ctx() { return Context::Background().WithTimeout(30s); }

  void Exec(const std::string& sql, const db::Params& params = {}) {
    auto r = pool().Exec(ctx(), sql, params);
    // A fatal assertion leaves only this helper. The calling test is marked as failed but carries
    // on with its next statement.
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Scalar(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool().Query(ctx(), sql, params);
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(rows) << rows.error().Message();
    // A failed query, an empty result and a NULL all read as "<null>", which keeps them apart from
    // a real "0" or an empty text.
    if (!rows || rows->empty() || rows->IsNull(0, 0)) return "<null>";
    return std::string(rows->Get(0, 0));
  }
  // A bare node row: every nullable column left NULL.
  std::string AddNode(const std::string& hostname, bool localhost, bool deleted = false) {
    std::string id = NewUUID();
    // The deletion time is spliced in as SQL because now() has to be evaluated by the server; a
    // bound parameter would be taken as a plain value.
    Exec(
        "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost, bind_address, tags, "
        "metadata, deleted_at) VALUES ($1, $2, '10.0.0.1', $3, NULL, NULL, NULL, " +
            std::string(deleted ? "now()" : "NULL") + ")",
        {db::Text(id), db::Text(hostname), db::Bool(localhost)});
    return id;
  }
  // A bare runtime row: NULL texts and flags.
  std::string AddRuntime(const std::string& node, const std::string& created_at = "now()") {
    std::string id = NewUUID();
    // created_at is an SQL expression too, which lets a caller pass "now() - interval '1 hour'".
    // The row counts as installed, and what is not listed here gets its column default.
    Exec(
        "INSERT INTO nginx_runtimes (id, node_id, is_installed, supports_http2, "
        "supports_hot_reload, metrics_enabled, backup_enabled, tags, metadata, created_at) "
        "VALUES ($1, $2, true, NULL, NULL, NULL, NULL, NULL, NULL, " +
            created_at + ")",
        {db::Text(id), db::Text(node)});
    return id;
  }

  // A running nginx as detection would report it. ID and NodeID are left unset, so the tests can
  // see what the repository fills in.
  static NginxRuntime Detected() {
    NginxRuntime r;
    r.RuntimeName = r.RuntimeType = "nginx";
    r.Status = "running";
    r.IsInstalled = true;
    r.ManagementMode = r.ConfigMode = "full";
    r.InstallSource = "discovered";
    r.DiscoverySource = "agent-startup";
    r.NginxBinaryPath = "/usr/sbin/nginx";
    r.NginxConfigPath = "/etc/tarnhold-nginx";
    r.MasterPID = 42;
    r.LastValidationStatus = "valid";
    r.DetectedAt = std::chrono::system_clock::now();
    return r;
  }

  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
};

TEST_F(NginxRuntimeRepositoryTest, NoLocalNodeMeansNothingIsInserted) {
  // Two near misses: a local node that is deleted, and a live node that is not local. Neither may
  // be taken as the local one.
  AddNode("gone", /*localhost=*/true, /*deleted=*/true);
  AddNode("other", /*localhost=*/false);
  NginxRuntimeRepository repo(pool());
  auto stored = repo.CreateOrUpdateSingleton(ctx(), Detected());
  ASSERT_FALSE(stored);
  // The escaped bytes are the UTF-8 form of a long dash; the message is compared byte for byte.
  EXPECT_EQ(stored.error().Message(),
            "no local server node registered \xE2\x80\x94 run 'tarnhold-agent server register' "
            "first");
  // The refusal must not leave a row behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtimes"), "0");
}

TEST_F(NginxRuntimeRepositoryTest, NullColumnsReadAsZeroValues) {
  const std::string node = AddNode("local", true);
  auto found = NodeRepository(pool()).GetLocalNode(ctx());
  ASSERT_TRUE(found) << found.error().Message();
  // There are two layers to check: the result says whether the query worked, and the optional
  // inside it whether a row was found.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, node);
  EXPECT_EQ((*found)->CPUCores, 0);
  EXPECT_EQ((*found)->BindAddress, "");
  EXPECT_TRUE((*found)->Tags.empty());

  const std::string id = AddRuntime(node);
  auto rt = NginxRuntimeRepository(pool()).GetSingleton(ctx());
  ASSERT_TRUE(rt) << rt.error().Message();
  ASSERT_TRUE(rt->has_value());
  EXPECT_EQ((*rt)->ID, id);
  EXPECT_EQ((*rt)->NginxBinaryPath, "");
  EXPECT_FALSE((*rt)->SupportsHotReload);
  // Runtime tags are kept as JSON text, so NULL becomes an empty object; the node's tags above are
  // a container and simply come back empty.
  EXPECT_EQ((*rt)->Tags, "{}");
  // Being optional, the pid keeps NULL distinct from 0, unlike CPUCores above.
  EXPECT_FALSE((*rt)->MasterPID.has_value());

  auto none = NginxRuntimeRepository(pool()).GetLatestMetrics(ctx(), id);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  // An unknown id is not an error when reading: the call succeeds and the optional is empty.
  auto missing = NginxRuntimeRepository(pool()).GetByID(ctx(), NewUUID());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(NginxRuntimeRepositoryTest, LocalRuntimeIsTheNodesRowElseTheOldest) {
  const std::string node_a = AddNode("a", true);
  const std::string node_b = AddNode("b", false);
  const std::string old_a = AddRuntime(node_a, "now() - interval '1 hour'");
  const std::string b = AddRuntime(node_b);
  // Same created_at: the smaller id is the singleton.
  Exec("UPDATE nginx_runtimes SET created_at = '2026-01-01'");
  // UUID texts in the same letter case sort like their bytes, so std::min predicts which row the
  // database picks.
  const std::string first = std::min(old_a, b);
  EXPECT_EQ((*NginxRuntimeRepository(pool()).GetSingleton(ctx()))->ID, first);

  // node_b is not the localhost node, yet its row is chosen: a matching node id takes precedence
  // over the flag.
  EXPECT_EQ((*NginxRuntimeRepository(pool(), node_b).GetLocalRuntime(ctx()))->ID, b);
  EXPECT_EQ((*NginxRuntimeRepository(pool(), "").GetLocalRuntime(ctx()))->ID, old_a)
      << "no NODE_ID: the is_localhost node's row";
  // With the flag cleared everywhere and a random node id, the first two ways of finding a row
  // both fail. The creation times are still equal, so the smaller id decides again.
  Exec("UPDATE server_nodes SET is_localhost = false");
  EXPECT_EQ((*NginxRuntimeRepository(pool(), NewUUID()).GetLocalRuntime(ctx()))->ID, first)
      << "no node matches: the oldest row";
}

TEST_F(NginxRuntimeRepositoryTest, StartUpKeepsIdentityPanelColumnsAndLastAction) {
  const std::string node = AddNode("local", true);
  NginxRuntimeRepository repo(pool(), node);
  auto first = repo.CreateOrUpdateSingleton(ctx(), Detected());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->NodeID, node);
  EXPECT_EQ(Scalar("SELECT tags::text FROM nginx_runtimes"), "{}");
  // Stands in for other writers: tags and role as the panel sets them, and the outcome of an
  // earlier reload.
  Exec(
      "UPDATE nginx_runtimes SET tags = '{\"env\": \"prod\"}', cluster_role = 'primary', "
      "last_reload_status = 'failed', last_reload_error = 'boom', detected_at = '2020-01-01'");

  NginxRuntime again = Detected();
  // Both ids are made up on purpose; the stored row must keep its own.
  again.ID = NewUUID();
  again.NodeID = NewUUID();
  again.Status = "stopped";
  again.MasterPID.reset();
  auto second = repo.CreateOrUpdateSingleton(ctx(), again);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->NodeID, node);
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtimes"), "1");
  // Joining text with NULL gives NULL in SQL, so the pid needs coalesce or the whole line would
  // read "<null>". The status and the cleared pid come from the second call; the other four values
  // survive from the UPDATE.
  EXPECT_EQ(Scalar("SELECT status || ' ' || coalesce(master_pid::text, 'null') || ' ' || "
                   "(tags->>'env') || ' ' || cluster_role || ' ' || last_reload_status || ' ' || "
                   "last_reload_error FROM nginx_runtimes"),
            "stopped null prod primary failed boom");
}

TEST_F(NginxRuntimeRepositoryTest, ColumnScopedWritersDoNotUndoEachOther) {
  const std::string node = AddNode("local", true);
  NginxRuntimeRepository repo(pool(), node);
  auto rt = repo.CreateOrUpdateSingleton(ctx(), Detected());
  ASSERT_TRUE(rt) << rt.error().Message();

  // A reload fails, the metrics refresh runs, then a passing validation.
  const auto t = std::chrono::system_clock::now();
  // The config test passed and the reload itself failed, so validation and action have different
  // results to keep apart.
  ASSERT_TRUE(repo.UpdateActionOutcome(ctx(), rt->ID,
                                       {.config_test_passed = true,
                                        .validation_error = std::nullopt,
                                        .reload_status = "failed",
                                        .reload_error = "Unit x.service not found.",
                                        .at = t}));
  // The values are status, master pid, worker count and uptime in seconds, as the checks below
  // read them back.
  ASSERT_TRUE(repo.UpdateProcessFields(ctx(), rt->ID, {"running", 77, 2, 5}));
  // No reload status is set, which marks this as a validation only; its failed config test may
  // change just the validation columns.
  ActionOutcome validation;
  validation.config_test_passed = false;
  validation.validation_error = "nginx: [emerg] x";
  validation.at = t;
  ASSERT_TRUE(repo.UpdateActionOutcome(ctx(), rt->ID, validation));

  auto row = *repo.GetByID(ctx(), rt->ID);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->LastReloadStatus, "failed") << "a validation leaves the last action alone";
  EXPECT_EQ(row->LastReloadError, "Unit x.service not found.");
  EXPECT_EQ(row->LastValidationStatus, "invalid");
  EXPECT_EQ(row->LastValidationError, "nginx: [emerg] x");
  EXPECT_EQ(row->MasterPID, 77);
  EXPECT_EQ(row->WorkerCount, 2);
  EXPECT_EQ(row->UptimeSeconds, 5);

  // Zeros for pid and workers are stored as NULL, so they read back as no value rather than 0.
  ASSERT_TRUE(repo.UpdateProcessFields(ctx(), rt->ID, {"stopped", 0, 0, 0}));
  row = *repo.GetByID(ctx(), rt->ID);
  EXPECT_EQ(row->Status, "stopped");
  EXPECT_FALSE(row->MasterPID.has_value());
  EXPECT_FALSE(row->WorkerCount.has_value());

  auto missing = repo.UpdateProcessFields(ctx(), NewUUID(), {"stopped", 0, 0, 0});
  ASSERT_FALSE(missing);
  // Updating an unknown row is an error, whereas GetByID answers the same situation with an empty
  // optional.
  EXPECT_TRUE(missing.error().Is(Code::kNotFound));
}

TEST_F(NginxRuntimeRepositoryTest, HistoryRows) {
  const std::string node = AddNode("local", true);
  NginxRuntimeRepository repo(pool(), node);
  auto rt = repo.CreateOrUpdateSingleton(ctx(), Detected());
  ASSERT_TRUE(rt) << rt.error().Message();

  NginxReloadEvent ev;
  ev.RuntimeID = rt->ID;
  ev.ActionType = "reload";
  ev.Status = "success";
  // Longer than what is stored: 120 characters go in and the check below finds 100, so the text is
  // cut instead of the insert failing.
  ev.TriggeredBy = std::string(120, 'x');
  ev.ConfigTestPassed = true;
  ev.DurationMS = 12;
  auto stored = repo.StoreReloadEvent(ctx(), ev);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Unset metadata is stored as an empty JSON object, while an unset error output stays NULL.
  EXPECT_EQ(Scalar("SELECT length(triggered_by)::text || ' ' || metadata::text || ' ' || "
                   "coalesce(error_output, 'null') FROM nginx_reload_events"),
            "100 {} null");

  NginxConfigBackup b;
  b.RuntimeID = rt->ID;
  b.BackupName = "nginx-config-x.tar.gz";
  b.BackupPath = "/var/backups/tarnhold-nginx/nginx-config-x.tar.gz";
  b.BackupType = "manual";
  b.CreatedBy = "panel";
  b.FileCount = 3;
  ASSERT_TRUE(repo.StoreBackup(ctx(), b));
  // The file count was set and is stored as 3; the total size was not, and becomes NULL rather
  // than 0.
  EXPECT_EQ(Scalar("SELECT file_count::text || ' ' || coalesce(total_size_bytes::text, 'null') "
                   "|| ' ' || metadata::text FROM nginx_config_backups"),
            "3 null {}");

  NginxRuntimeMetrics m;
  m.RuntimeID = rt->ID;
  m.CPUPercent = 12.5;
  m.MemoryBytes = 2048;
  m.CollectionSource = "agent";
  m.CollectedAt = std::chrono::system_clock::now();
  auto sample = repo.StoreMetrics(ctx(), m);
  ASSERT_TRUE(sample) << sample.error().Message();
  // m carries no id, so a positive one here was assigned on insert.
  EXPECT_GT(sample->ID, 0);
  auto latest = repo.GetLatestMetrics(ctx(), rt->ID);
  ASSERT_TRUE(latest && latest->has_value());
  // 12.5 has an exact binary form, so comparing for equality is fine here.
  EXPECT_EQ((*latest)->CPUPercent, 12.5);
  EXPECT_EQ((*latest)->MemoryBytes, 2048);

  // Removing the node's runtimes takes their reload events along.
  ASSERT_TRUE(repo.DeleteByNodeID(ctx(), node));
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_reload_events"), "0");
}

TEST_F(NginxRuntimeRepositoryTest, UpdateMetricsRefreshesOnlyTheProcessColumns) {
  const std::string node = AddNode("local", true);
  NginxRuntimeRepository repo(pool(), node);
  NginxRuntime r = Detected();
  // A stale pid file and a master that is not there: a stopped nginx.
  r.NginxPidPath = "/nonexistent/tarnhold-nginx.pid";
  // With neither file present, no nginx that happens to run on the host can be taken for this one.
  // The row still claims to be running, with pid 42, 4 workers and 100 seconds of uptime, so the
  // refresh has something to correct.
  r.NginxBinaryPath = "/nonexistent/nginx";
  r.WorkerCount = 4;
  r.UptimeSeconds = 100;
  auto rt = repo.CreateOrUpdateSingleton(ctx(), r);
  ASSERT_TRUE(rt) << rt.error().Message();
  Exec("UPDATE nginx_runtimes SET last_reload_status = 'success'");

  ProcessRunner runner;
  NginxInitializer init(pool(), node, runner);
  ASSERT_TRUE(init.UpdateMetrics(ctx(), rt->ID));
  // coalesce makes NULL and 0 look the same here, so this checks that the old numbers are gone,
  // not how their absence is stored.
  EXPECT_EQ(Scalar("SELECT status || ' ' || coalesce(master_pid, 0) || ' ' || "
                   "coalesce(worker_count, 0) || ' ' || coalesce(uptime_seconds, 0) || ' ' || "
                   "last_reload_status FROM nginx_runtimes"),
            "stopped 0 0 0 success");
  // A stopped nginx still gets a sample, with zero load.
  EXPECT_EQ(Scalar("SELECT cpu_percent || ' ' || memory_bytes || ' ' || collection_source "
                   "FROM nginx_runtime_metrics"),
            "0 0 agent");

  // A runtime that is not installed and an id that does not exist give the same message.
  Exec("UPDATE nginx_runtimes SET is_installed = false");
  auto not_installed = init.UpdateMetrics(ctx(), rt->ID);
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().Message(), "nginx not installed or runtime not found");
  auto unknown = init.UpdateMetrics(ctx(), NewUUID());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "nginx not installed or runtime not found");
  // Still the one sample from the first call: a refused refresh stores nothing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtime_metrics"), "1");
}

}  // namespace
}  // namespace tarnhold::nginx
