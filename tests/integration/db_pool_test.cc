// The pool, transactions and the checker against a real
// PostgreSQL server.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "db/checker.h"
#include "db/pool.h"
#include "db/tx.h"
#include "support/pg_fixture.h"

namespace tarnhold::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnhold::testing::ScratchDatabase;

Context Within(std::chrono::nanoseconds d) { return Context::Background().WithTimeout(d); }

// Polls cond until it holds or the time is up; returns its last value.
template <typename F>
bool WaitUntil(F cond, std::chrono::nanoseconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Threads of this process right now.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Processes frozen with SIGSTOP until the guard goes.
class Frozen {
 public:
  explicit Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) EXPECT_EQ(kill(p, SIGSTOP), 0) << p;
  }
  ~Frozen() {
    for (pid_t p : pids_) kill(p, SIGCONT);
  }

 private:
  std::vector<pid_t> pids_;
};

// A TCP port that accepts connections and never says a word: connecting
// succeeds, the server's greeting never comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string Url() const {
    return fmt::format("postgresql://agent:s3cret-pw@127.0.0.1:{}/panel", port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket directory where nothing listens.
const char* kNoServerUrl =
    "postgresql://agent:s3cret-pw@/panel?host=/nonexistent-tarnhold&port=5999";

class DbPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = ScratchDatabase::Create(); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override {
    if (!tarnhold::testing::HavePostgres()) {
      GTEST_SKIP() << "TARNHOLD_TEST_PG not set (eval \"$(scripts/services.sh start DIR)\")";
    }
    ASSERT_NE(db_, nullptr);
  }
  Pool& pool() { return db_->pool(); }

  // Statements of this database's sessions that are still running.
  int64_t Running(const std::string& sql) {
    auto rows = pool().Query(Within(5s),
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND state = 'active' AND query = $1",
                             {Text(sql)});
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? rows->GetInt(0, 0).value() : -1;
  }

  static inline std::unique_ptr<ScratchDatabase> db_;
};

TEST_F(DbPoolTest, ValuesRoundTripAsText) {
  auto ctx = Within(10s);
  ASSERT_TRUE(pool().ExecScript(ctx, R"(
      CREATE TABLE vals (id int PRIMARY KEY, t text, n bigint, b boolean, d double precision,
                         ts timestamp, tstz timestamptz, arr text[]);)"));
  // Microsecond precision is what the server keeps.
  auto when =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 11h + 20min + 3s + 123456us;
  const std::vector<std::string> arr = {
      "plain", "with space", "comma,inside", "quote\"d", "back\\slash", "NULL", "", "ünï"};
  const std::string text = "it's \"quoted\" \\ ü 日本\nline";
  auto n = pool().Exec(
      ctx,
      "INSERT INTO vals VALUES ($1, $2, $3, $4, $5, $6, $7, $8), "
      "(2, $9, $10, $11, $12, $13, $14, $15)",
      {Int(1), Text(text), Int(INT64_MIN), Bool(true), Text("2.5"), Time(when), Time(when),
       TextArray(arr), Null(), Null(), Null(), Null(), Null(), Null(), Null()});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);

  auto rows = pool().Query(ctx, "SELECT t, n, b, d, ts, tstz, arr FROM vals ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2);
  ASSERT_EQ(rows->columns(), 7);
  EXPECT_EQ(rows->Get(0, 0), text);
  EXPECT_EQ(rows->GetInt(0, 1).value(), INT64_MIN);
  EXPECT_TRUE(rows->GetBool(0, 2).value());
  EXPECT_DOUBLE_EQ(rows->GetDouble(0, 3).value(), 2.5);
  EXPECT_EQ(rows->GetTime(0, 4).value(), when);
  EXPECT_EQ(rows->GetTime(0, 5).value(), when);
  auto got = rows->GetTextArray(0, 6);
  ASSERT_TRUE(got) << got.error().Message();
  auto want = arr;
  EXPECT_EQ(*got, want);
  for (int col = 0; col < 7; ++col) {
    EXPECT_TRUE(rows->IsNull(1, col)) << col;
    EXPECT_EQ(rows->GetOpt(1, col), std::nullopt);
  }

  // A NULL array element reads as an empty string.
  auto nulls = pool().Query(ctx, "SELECT ARRAY['a', NULL, 'b']::text[]");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->GetTextArray(0, 0).value(), (std::vector<std::string>{"a", "", "b"}));

  // Another session time zone prints the instant with an offset; it reads
  // back as the same instant.
  auto tx = pool().Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(tx->ExecScript(ctx, "SET LOCAL TimeZone = 'Asia/Kolkata'"));
  auto local = tx->Query(ctx, "SELECT tstz, tstz::text FROM vals WHERE id = 1");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Get(0, 1), "2026-12-15 16:50:03.123456+05:30");
  EXPECT_EQ(local->GetTime(0, 0).value(), when);
}

TEST_F(DbPoolTest, ServerErrorsCarrySeverityAndState) {
  auto ctx = Within(10s);
  auto missing = pool().Query(ctx, "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");

  ASSERT_TRUE(pool().ExecScript(ctx, "CREATE TABLE uniq (k text PRIMARY KEY)"));
  ASSERT_TRUE(pool().Exec(ctx, "INSERT INTO uniq VALUES ($1)", {Text("a")}));
  auto dup = pool().Exec(ctx, "INSERT INTO uniq VALUES ($1)", {Text("a")});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(Code::kAlreadyExists));
  EXPECT_EQ(dup.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"uniq_pkey\" (SQLSTATE 23505)");

  // A parameter is data, never SQL.
  auto injected =
      pool().Exec(ctx, "INSERT INTO uniq VALUES ($1)", {Text("x'); DROP TABLE uniq; --")});
  ASSERT_TRUE(injected);
  EXPECT_EQ(pool().Query(ctx, "SELECT count(*) FROM uniq")->GetInt(0, 0).value(), 2);

  // A script stops at its first failing statement and reports it.
  auto st = pool().ExecScript(ctx, R"(
      INSERT INTO uniq VALUES ('b');
      INSERT INTO uniq VALUES ('a');
      INSERT INTO uniq VALUES ('c');)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Code::kAlreadyExists));
  auto keys = pool().Query(ctx, "SELECT string_agg(k, ',' ORDER BY k) FROM uniq");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Get(0, 0), "a,x'); DROP TABLE uniq; --")
      << "a failing script runs as one implicit transaction";
}

TEST_F(DbPoolTest, DeadlineCancelsTheStatementOnTheServer) {
  auto start = Clock::now();
  auto res = pool().Query(Within(200ms), "SELECT pg_sleep(5)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Code::kDeadlineExceeded));
  EXPECT_EQ(res.error().Message(), "context deadline exceeded");
  EXPECT_LT(took, 2s) << FormatDuration(took);

  // The statement is cancelled on the server behind the caller's back, and
  // the pool still answers at once.
  EXPECT_TRUE(WaitUntil([&] { return Running("SELECT pg_sleep(5)") == 0; }, 3s));
  auto after = pool().Query(Within(1s), "SELECT 1");
  ASSERT_TRUE(after) << after.error().Message();
}

TEST_F(DbPoolTest, ClosingThePoolStillCancelsAStatementCutOffJustBefore) {
  {
    auto own = OpenPool(Within(10s), db_->url());
    ASSERT_TRUE(own) << own.error().Message();
    auto res = (*own)->Query(Within(200ms), "SELECT pg_sleep(7)");
    ASSERT_FALSE(res);
  }  // closed at once, with the cancel request still to be sent
  EXPECT_TRUE(WaitUntil([&] { return Running("SELECT pg_sleep(7)") == 0; }, 3s));
}

TEST_F(DbPoolTest, ATransactionCutOffByItsDeadlineLeavesNothingBehind) {
  auto ctx = Within(10s);
  ASSERT_TRUE(pool().ExecScript(ctx, "CREATE TABLE cut (k int)"));
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO cut VALUES (1)"));
    auto slow = tx->Query(Within(200ms), "SELECT pg_sleep(5)");
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().Is(Code::kDeadlineExceeded));
    // The transaction is over: nothing more runs in it and it cannot commit.
    EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO cut VALUES (2)"));
    EXPECT_FALSE(tx->Commit(ctx));
  }
  auto n = pool().Query(ctx, "SELECT count(*) FROM cut");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->GetInt(0, 0).value(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Running("SELECT pg_sleep(5)") == 0; }, 3s));
}

TEST_F(DbPoolTest, AStoppedServerCostsACallerOnlyItsDeadline) {
  // The server's main process and every session of this database, frozen:
  // the statement never answers and neither does a cancel request.
  auto pids = pool().Query(Within(5s),
                           "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                           "AND backend_type = 'client backend'");
  ASSERT_TRUE(pids) << pids.error().Message();
  std::vector<pid_t> frozen;
  for (int i = 0; i < pids->size(); ++i) frozen.push_back(pids->GetInt(i, 0).value());
  std::ifstream stat(fmt::format("/proc/{}/stat", frozen.front()));
  std::string pid, comm, state;
  pid_t postmaster = 0;
  stat >> pid >> comm >> state >> postmaster;
  ASSERT_GT(postmaster, 1);
  frozen.push_back(postmaster);
  const int threads = Threads();
  {
    Frozen stopped(frozen);
    auto start = Clock::now();
    auto res = pool().Query(Within(300ms), "SELECT 1");
    auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(Code::kDeadlineExceeded)) << res.error().Message();
    EXPECT_LT(took, 1s) << FormatDuration(took);
    // The cancel request and the wind-down give up on their own time; no
    // helper is left waiting on the frozen server.
    EXPECT_TRUE(WaitUntil([&] { return Threads() <= threads; }, 10s))
        << Threads() << " threads, " << threads << " before";
  }
  auto after = pool().Query(Within(5s), "SELECT 1");
  ASSERT_TRUE(after) << after.error().Message();
}

TEST_F(DbPoolTest, CancellationStopsAStatement) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // A warm connection, so that the cancellation lands on the statement and
  // not on a slow connect.
  ASSERT_TRUE(pool().Query(ctx, "SELECT 1"));
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  auto start = Clock::now();
  auto res = pool().Query(ctx, "SELECT pg_sleep(6)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Code::kCanceled));
  EXPECT_EQ(res.error().Message(), "context canceled");
  EXPECT_LT(took, 2s) << FormatDuration(took);
  // The cancel reaches the server behind the caller's back.
  EXPECT_TRUE(WaitUntil([&] { return Running("SELECT pg_sleep(6)") == 0; }, 3s));

  // An already cancelled context fails before anything is sent.
  auto again = pool().Query(ctx, "SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Code::kCanceled));
}

TEST_F(DbPoolTest, ManyThreadsShareFewConnections) {
  const int threads = std::max(16, pool().MaxConns() * 3);
  std::atomic<int> failures{0};
  std::atomic<int64_t> peak_sessions{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          int64_t v = t * 1000 + i;
          auto rows = pool().Query(
              Within(30s),
              "SELECT $1::bigint, (SELECT count(*) FROM pg_stat_activity WHERE datname = "
              "current_database() AND backend_type = 'client backend'), pg_sleep(0.01)",
              {Int(v)});
          if (!rows || rows->GetInt(0, 0).value_or(-1) != v) {
            ++failures;
            continue;
          }
          int64_t seen = rows->GetInt(0, 1).value_or(0);
          int64_t prev = peak_sessions.load();
          while (seen > prev && !peak_sessions.compare_exchange_weak(prev, seen)) {
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak_sessions.load(), pool().MaxConns());
}

TEST_F(DbPoolTest, WaitingForAConnectionHonoursTheDeadline) {
  std::vector<Tx> held;
  for (int i = 0; i < pool().MaxConns(); ++i) {
    auto tx = pool().Begin(Within(5s));
    ASSERT_TRUE(tx) << tx.error().Message();
    held.push_back(std::move(*tx));
  }
  auto start = Clock::now();
  auto res = pool().Query(Within(200ms), "SELECT 1");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Code::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 2s);

  // A waiter gets the first connection handed back.
  std::jthread release([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(held.back().Rollback(Within(5s)));
  });
  auto waited = pool().Query(Within(5s), "SELECT 1");
  EXPECT_TRUE(waited) << waited.error().Message();
}

TEST_F(DbPoolTest, TransactionsCommitAndRollBack) {
  auto ctx = Within(10s);
  ASSERT_TRUE(pool().ExecScript(ctx, "CREATE TABLE ledger (v int)"));
  auto count = [&] {
    return pool().Query(ctx, "SELECT count(*) FROM ledger")->GetInt(0, 0).value();
  };
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES ($1)", {Int(1)}));
    EXPECT_EQ(count(), 0) << "uncommitted rows are invisible to other sessions";
    ASSERT_TRUE(tx->Commit(ctx));
    EXPECT_TRUE(tx->Rollback(ctx)) << "rollback after commit does nothing";
    EXPECT_FALSE(tx->Query(ctx, "SELECT 1"));
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES (2)"));
    ASSERT_TRUE(tx->Rollback(ctx));
  }
  {
    auto tx = pool().Begin(ctx);
    ASSERT_TRUE(tx->Exec(ctx, "INSERT INTO ledger VALUES (3)"));
    // Dropped without Commit: rolled back, and its connection comes back clean.
  }
  EXPECT_EQ(count(), 1);
  {
    auto tx = pool().Begin(ctx);
    EXPECT_FALSE(tx->Exec(ctx, "INSERT INTO ledger VALUES ('not a number')"));
    auto commit = tx->Commit(ctx);
    ASSERT_FALSE(commit) << "a failed transaction cannot commit";
    EXPECT_EQ(commit.error().Message(), "commit unexpectedly resulted in rollback");
  }
  // No connection was left idle in the middle of a transaction.
  auto open_tx = pool().Query(ctx,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND state LIKE 'idle in transaction%'");
  ASSERT_TRUE(open_tx);
  EXPECT_EQ(open_tx->GetInt(0, 0).value(), 0);
}

// WithTx commits what its function did on success, undoes it on failure
// (also when the caller's context is already cancelled by then) and hands
// back the function's own value or error.
TEST_F(DbPoolTest, WithTxCommitsOnSuccessAndRollsBackOnFailure) {
  auto ctx = Within(10s);
  ASSERT_TRUE(pool().ExecScript(ctx, "CREATE TABLE tally (v int)"));
  auto count = [&] {
    return pool().Query(ctx, "SELECT count(*) FROM tally")->GetInt(0, 0).value();
  };

  Result<int64_t> inserted = WithTx(ctx, pool(), [&](Tx& tx) -> Result<int64_t> {
    return tx.Exec(ctx, "INSERT INTO tally VALUES (1), (2)");
  });
  ASSERT_TRUE(inserted) << inserted.error().Message();
  EXPECT_EQ(*inserted, 2);
  EXPECT_EQ(count(), 2);

  Status failed = WithTx(ctx, pool(), [&](Tx& tx) -> Status {
    TRY(tx.Exec(ctx, "INSERT INTO tally VALUES (3)"));
    return Fail(Error("second step refused", Code::kFailedPrecondition));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "second step refused");
  EXPECT_TRUE(failed.error().Is(Code::kFailedPrecondition));
  EXPECT_EQ(count(), 2);

  auto [cancellable, cancel] = ctx.WithCancel();
  Status cancelled = WithTx(cancellable, pool(), [&](Tx& tx) -> Status {
    TRY(tx.Exec(cancellable, "INSERT INTO tally VALUES (4)"));
    cancel();
    return Fail(cancellable.Err());
  });
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(count(), 2);

  // A statement error inside the function poisons the transaction; the
  // function's error is what comes back, not the failed commit.
  Status bad_sql = WithTx(ctx, pool(), [&](Tx& tx) -> Status {
    TRY(tx.Exec(ctx, "INSERT INTO tally VALUES ('x')"));
    return Ok();
  });
  ASSERT_FALSE(bad_sql);
  EXPECT_NE(bad_sql.error().Message().find("invalid input syntax"), std::string::npos)
      << bad_sql.error().Message();

  auto open_tx = pool().Query(ctx,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                              "current_database() AND state LIKE 'idle in transaction%'");
  ASSERT_TRUE(open_tx);
  EXPECT_EQ(open_tx->GetInt(0, 0).value(), 0);
}

TEST_F(DbPoolTest, ConnectionsKilledByTheServerAreReplaced) {
  auto ctx = Within(10s);
  // Warm several idle connections, then end them all from another session.
  {
    std::vector<Tx> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*pool().Begin(ctx)));
  }
  auto admin = Pool::Create(db_->url());
  ASSERT_TRUE(admin);
  auto killed = (*admin)->Query(ctx,
                                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed) << killed.error().Message();
  EXPECT_GE(killed->GetInt(0, 0).value(), 3);
  // Termination is asynchronous: wait until the server has ended them all.
  for (int tries = 0; tries < 100; ++tries) {
    auto left = (*admin)->Query(ctx,
                                "SELECT count(*) FROM pg_stat_activity "
                                "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    ASSERT_TRUE(left) << left.error().Message();
    if (left->GetInt(0, 0).value() == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  (*admin)->Close();
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    auto rows = pool().Query(ctx, "SELECT 1");
    EXPECT_TRUE(rows) << i << ": " << rows.error().Message();
  }
}

TEST(DbPoolUnreachableTest, FailsWithinTheDeadlineWithoutThePassword) {
  struct Case {
    const char* name;
    std::string url;
    Code code;
  };
  SilentServer silent;
  const Case cases[] = {
      {"no socket", kNoServerUrl, Code::kUnavailable},
      {"refused port", "postgresql://agent:s3cret-pw@127.0.0.1:1/panel", Code::kUnavailable},
      {"silent server", silent.Url(), Code::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto pool = Pool::Create(c.url);
    ASSERT_TRUE(pool) << c.name;
    auto start = Clock::now();
    auto st = (*pool)->Ping(Within(300ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.code)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(st.error().Message().starts_with("failed to connect: ")) << st.error().Message();
    EXPECT_EQ(st.error().Message().find("s3cret"), std::string::npos) << st.error().Message();
    EXPECT_LT(took, 2s) << c.name << " took " << FormatDuration(took);
  }
}

// OpenPool pings before it hands the pool over, and words its failures.
TEST_F(DbPoolTest, OpenPoolPingsAndWrapsFailures) {
  auto pool = OpenPool(Context::Background(), db_->url());
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_TRUE((*pool)->Query(Within(5s), "SELECT 1"));

  SilentServer silent;
  auto start = Clock::now();
  auto res = OpenPool(Within(500ms), silent.Url());
  ASSERT_FALSE(res);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(res.error().Message(), "ping: failed to connect: context deadline exceeded");
  EXPECT_TRUE(res.error().Is(Code::kDeadlineExceeded));

  auto bad = OpenPool(Context::Background(), "postgresql://u@h/db?bogus=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "create pool: invalid URI query parameter: \"bogus\"");

  auto down = OpenPool(Context::Background(), kNoServerUrl);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("ping: failed to connect: "))
      << down.error().Message();
}

TEST_F(DbPoolTest, CheckerReportsTheServer) {
  auto checker = Factory("postgresql", db_->url());
  ASSERT_TRUE(checker) << checker.error().Message();
  EXPECT_TRUE((*checker)->Check(Within(5s)));
  auto version = (*checker)->Version(Within(5s));
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_TRUE(version->starts_with("PostgreSQL 15")) << *version;
  (*checker)->Close();
  EXPECT_FALSE((*checker)->Check(Within(5s)));
}

TEST(DbCheckerTest, FactoryRefusesOtherTypesAndBadStrings) {
  for (const char* type : {"PostgreSQL", "postgres", "mysql", ""}) {
    auto c = Factory(type, "postgresql://u@h/db");
    ASSERT_FALSE(c) << type;
    EXPECT_EQ(c.error().Message(), fmt::format("unsupported database type: {}", type));
  }
  auto bad = Factory("postgresql", "postgresql://u:pw@h/db?bogus=1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "create pool: invalid URI query parameter: \"bogus\"");
  // No connection is tried when the checker is built.
  EXPECT_TRUE(NewPostgres(kNoServerUrl));
}

}  // namespace
}  // namespace tarnhold::db
