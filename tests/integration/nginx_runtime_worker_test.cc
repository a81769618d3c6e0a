#include "monitoring/nginx_runtime_worker.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/http_receiver.h"
#include "support/pg_fixture.h"

namespace tarnhold::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::HttpReceiver;

class NginxRuntimeWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::HavePostgres()) return;
    scratch_ = testing::MigratedScratchDatabase();
    if (!scratch_) return;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    if (!testing::HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set";
    ASSERT_NE(scratch_, nullptr);
    Exec("DELETE FROM nginx_runtimes");
    Exec("DELETE FROM server_nodes");
    node_ = NewUUID();
    Exec(
        "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
        "VALUES ($1, 'host', '127.0.0.1', true)",
        {db::Text(node_)});
  }

  db::Pool& pool() { return scratch_->pool(); }
  Context ctx() { return Context::Background().WithTimeout(30s); }
  void Exec(const std::string& sql, const db::Params& params = {}) {
    auto r = pool().Exec(ctx(), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  std::string Scalar(const std::string& sql) {
    auto rows = pool().Query(ctx(), sql, {});
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows || rows->empty() || rows->IsNull(0, 0)) return "<null>";
    return std::string(rows->Get(0, 0));
  }
  std::string AddRuntime(bool installed, std::string node = "",
                         const std::string& created_at = "now()") {
    if (node.empty()) node = node_;
    std::string id = NewUUID();
    // A row that claims a running master the host does not have.
    Exec(
        "INSERT INTO nginx_runtimes (id, node_id, is_installed, status, master_pid, "
        "worker_count, last_reload_status, nginx_binary_path, created_at) "
        "VALUES ($1, $2, $3, 'running', 999999, 4, 'success', "
        "'/usr/local/tarnhold-nginx/sbin/nginx', " +
            created_at + ")",
        {db::Text(id), db::Text(node), db::Bool(installed)});
    return id;
  }

  static inline std::unique_ptr<testing::ScratchDatabase> scratch_;
  std::string node_;
};

TEST_F(NginxRuntimeWorkerTest, NothingHappensWithoutAnInstalledRuntime) {
  HttpReceiver receiver;
  ProcessRunner runner;
  NginxRuntimeWorker worker(pool(), node_, receiver.Url("/rt"), 1, "tok", runner);
  EXPECT_TRUE(worker.collectAndPublish(ctx()).has_value());  // no row at all
  AddRuntime(false);
  EXPECT_TRUE(worker.collectAndPublish(ctx()).has_value());
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtime_metrics"), "0");
}

TEST_F(NginxRuntimeWorkerTest, RefreshesTheRowAndPostsTheSummary) {
  // Earlier suites in the same sandbox may have left the sandbox's nginx
  // running; this test needs none of ours. (The row names a binary that no
  // other nginx here runs, such as the local ACME CA's front.)
  ASSERT_EQ(std::system("systemctl stop tarnhold-nginx >/dev/null 2>&1; true"), 0);
  HttpReceiver receiver;
  const std::string id = AddRuntime(true);
  ProcessRunner runner;
  NginxRuntimeWorker worker(pool(), node_, receiver.Url("/rt"), 1, "tok", runner);
  ASSERT_TRUE(worker.collectAndPublish(ctx()).has_value());

  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  auto doc = nlohmann::ordered_json::parse(got[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_id", "node_id", "status", "active_connections",
                                            "cpu_percent", "memory_bytes", "master_pid",
                                            "worker_count", "collected_at"}));
  EXPECT_EQ(doc["runtime_id"], id);
  EXPECT_EQ(doc["node_id"], node_);
  // No nginx here: the refresh found it stopped; NULLs are posted as 0.
  EXPECT_EQ(doc["status"], "stopped");
  EXPECT_EQ(doc["master_pid"], 0);
  EXPECT_EQ(doc["worker_count"], 0);
  EXPECT_EQ(doc["cpu_percent"], 0);
  EXPECT_TRUE(std::string(doc["collected_at"]).ends_with("Z"));
  // The refresh wrote only the process columns: the last action's outcome stays.
  EXPECT_EQ(Scalar("SELECT last_reload_status FROM nginx_runtimes"), "success");
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtime_metrics"), "1");

  // A rejected post is an error; the sample was stored all the same.
  receiver.Respond(500);
  EXPECT_EQ(worker.collectAndPublish(ctx()).error().Message(), "API status 500");
  EXPECT_EQ(Scalar("SELECT count(*) FROM nginx_runtime_metrics"), "2");
}

TEST_F(NginxRuntimeWorkerTest, SamplesThisNodesRowNotAnOlderOne) {
  ASSERT_EQ(std::system("systemctl stop tarnhold-nginx >/dev/null 2>&1; true"), 0);
  // A retired node's row, older than ours, on the same panel database.
  const std::string other_node = NewUUID();
  Exec(
      "INSERT INTO server_nodes (id, hostname, ip_address, is_localhost) "
      "VALUES ($1, 'old-host', '10.0.0.9', false)",
      {db::Text(other_node)});
  const std::string other = AddRuntime(true, other_node, "now() - interval '1 day'");
  const std::string mine = AddRuntime(true);
  HttpReceiver receiver;
  ProcessRunner runner;
  NginxRuntimeWorker worker(pool(), node_, receiver.Url("/rt"), 1, "tok", runner);
  ASSERT_TRUE(worker.collectAndPublish(ctx()).has_value());

  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["runtime_id"], mine);
  EXPECT_EQ(Scalar("SELECT string_agg(runtime_id::text, ',') FROM nginx_runtime_metrics"), mine);
  // The other node's row keeps what its own agent last wrote.
  EXPECT_EQ(
      Scalar("SELECT status || ' ' || master_pid FROM nginx_runtimes WHERE id = '" + other + "'"),
      "running 999999");
}

}  // namespace
}  // namespace tarnhold::monitoring
