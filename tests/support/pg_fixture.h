// A throwaway PostgreSQL database for one integration suite.
//
// Usage (once per suite, so suites never see each other's tables):
//
//   class SiteRepoTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() {
//       if (!tarnhold::testing::HavePostgres()) return;
//       db_ = tarnhold::testing::MigratedScratchDatabase();
//     }
//     static void TearDownTestSuite() { db_.reset(); }
//     void SetUp() override {
//       if (!tarnhold::testing::HavePostgres())
//         GTEST_SKIP() << "TARNHOLD_TEST_PG not set (eval \"$(scripts/services.sh start DIR)\")";
//       ASSERT_NE(db_, nullptr) << "scratch database could not be created";
//     }
//     static inline std::unique_ptr<tarnhold::testing::ScratchDatabase> db_;
//   };
//   ... db_->pool() is a db::Pool on the fresh database, db_->url() its URL.
//
// Create() makes a database with a random name on the server named by
// TARNHOLD_TEST_PG (through the maintenance database there) and opens a pool
// on it (connections open on first use). It returns nullptr when
// TARNHOLD_TEST_PG is unset, and also when the database cannot be created,
// after recording a test failure that says why. The URL reaches the same
// server, user and password through a "?host=...&port=..." query, so it
// works for socket directories and TCP hosts alike. The destructor closes
// the pool and drops the database WITH (FORCE).
//
// Thread safety: pool() may be used from many threads; Create and the
// destructor belong to the suite's set-up and tear-down.
#pragma once

#include <memory>
#include <string>

#include "db/pool.h"

namespace tarnhold::testing {

// True when TARNHOLD_TEST_PG names a test server.
bool HavePostgres();

// Applies every migration to the pool's database (progress lines dropped),
// within 120 seconds.
Status MigrateAll(db::Pool& pool);

class ScratchDatabase;

// ScratchDatabase::Create with every migration applied: nullptr when there
// is no test server, and also, after recording a test failure that says
// why, when the database cannot be created or migrated.
std::unique_ptr<ScratchDatabase> MigratedScratchDatabase();

class ScratchDatabase {
 public:
  static std::unique_ptr<ScratchDatabase> Create();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  db::Pool& pool() { return *pool_; }

 private:
  ScratchDatabase(std::string name, std::string url, std::unique_ptr<db::Pool> pool);
  std::string name_;
  std::string url_;
  std::unique_ptr<db::Pool> pool_;
};

}  // namespace tarnhold::testing
