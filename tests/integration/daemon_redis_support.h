// Redis helpers for the daemon's integration tests:
//  - LeasedRedisDb: a database number of the test's own on the server named
//    by TARNHOLD_TEST_REDIS_HOST/PORT, taken through a lease key in database
//    0, flushed on entry and exit, so tests running side by side never share
//    the queue lists;
//  - LeasedRedisTest: the base fixture that leases such a database for
//    each test and skips when no server is configured;
//  - PrivateRedis: a redis-server of the test's own on a free port, which
//    can be killed and started again on the same port without disturbing
//    other suites;
//  - FreeLoopbackPort: a loopback port nothing listens on.
//
// Thread safety: single-threaded test helpers; a leased database's client
// is as thread-safe as RedisClient itself.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "redis/client.h"
#include "support/env.h"

extern char** environ;

namespace tarnhold::testing {

inline std::string EnvRedisAddress() {
  std::string host = EnvOr("TARNHOLD_TEST_REDIS_HOST", "");
  std::string port = EnvOr("TARNHOLD_TEST_REDIS_PORT", "");
  return host.empty() || port.empty() ? "" : host + ":" + port;
}

// A loopback port the kernel picked and released at once, so nothing listens
// on it until someone binds it again.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class LeasedRedisDb {
 public:
  // nullptr when TARNHOLD_TEST_REDIS_* is unset; a failure when the server
  // cannot be used.
  static Result<std::unique_ptr<LeasedRedisDb>> Take() {
    std::string address = EnvRedisAddress();
    if (address.empty()) return std::unique_ptr<LeasedRedisDb>();
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
    redis::RedisClient admin(redis::RedisOptions{.address = address});
    for (int db = 1; db < 16; ++db) {
      auto got = TRY(admin.Command(ctx, {"SET", LeaseKey(db), "1", "NX", "EX", "600"}));
      if (got.kind != redis::RedisReply::Kind::kStatus) continue;
      auto client = redis::NewRedisClient(redis::RedisOptions{.address = address, .db = db});
      TRY(client->Command(ctx, {"FLUSHDB"}));
      return std::unique_ptr<LeasedRedisDb>(new LeasedRedisDb(address, db, client));
    }
    return Fail(Error("no free Redis database to lease"));
  }

  ~LeasedRedisDb() {
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
    (void)client_->Command(ctx, {"FLUSHDB"});
    redis::RedisClient admin(redis::RedisOptions{.address = address_});
    (void)admin.Del(ctx, {LeaseKey(db_)});
  }

  const std::string& address() const { return address_; }
  int db() const { return db_; }
  const std::shared_ptr<redis::RedisClient>& client() const { return client_; }

 private:
  LeasedRedisDb(std::string address, int db, std::shared_ptr<redis::RedisClient> client)
      : address_(std::move(address)), db_(db), client_(std::move(client)) {}
  static std::string LeaseKey(int db) { return "tarnhold-test:db-lease:" + std::to_string(db); }

  std::string address_;
  int db_;
  std::shared_ptr<redis::RedisClient> client_;
};

// Base fixture of the suites that use the shared test server: a leased,
// flushed database in db_ for each test. Tests skip when
// TARNHOLD_TEST_REDIS_* is unset and fail when the lease cannot be taken.
class LeasedRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto leased = LeasedRedisDb::Take();
    ASSERT_TRUE(leased.has_value()) << leased.error().Message();
    db_ = std::move(*leased);
    if (!db_)
      GTEST_SKIP() << "TARNHOLD_TEST_REDIS_HOST/PORT not set (run scripts/services.sh start)";
  }

  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  std::unique_ptr<LeasedRedisDb> db_;
};

class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extra_args = {})
      : extra_args_(std::move(extra_args)), port_(FreeLoopbackPort()) {
    std::string tmpl = EnvOr("TARNHOLD_TEST_STATE", "/tmp") + "/daemon-redis.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~PrivateRedis() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  static bool Available() { return ::access(kBinary, X_OK) == 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it accepts connections; password is
  // what a probe must send when the server requires one.
  bool Start(const std::string& password = "") {
    std::vector<std::string> args = {
        "redis-server", "--port",    std::to_string(port_), "--bind", "127.0.0.1",
        "--save",       "",          "--appendonly",        "no",     "--dir",
        dir_,           "--logfile", dir_ + "/log"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, kBinary, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    redis::RedisClient probe(redis::RedisOptions{.address = address(), .password = password});
    for (int i = 0; i < 100; ++i) {
      if (probe.Ping(Context::Background().WithTimeout(std::chrono::seconds(1)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static constexpr const char* kBinary = "/usr/bin/redis-server";
  std::vector<std::string> extra_args_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnhold::testing
