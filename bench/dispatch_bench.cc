// Queue throughput: how fast the subscriber and the dispatcher drain the
// event lists into a handler that does nothing, against a bare hiredis
// BLPOP loop over the same eleven keys. The ratio shows what decoding,
// logging, one task per event and the processing list (every message moved
// into it and removed after its handler returned) cost on top of the pops.
// Then the idle cost: Redis commands per second and CPU seconds per hour of
// an idle subscriber, and the latency it adds to an event pushed while idle.
//
//   TARNHOLD_TEST_REDIS_HOST=127.0.0.1 TARNHOLD_TEST_REDIS_PORT=6379 dispatch_bench [events]
//   [rounds] [idle seconds]
//
// Each round drains the same number of events both ways; the best round of
// each is reported, which keeps a busy machine's noise out of the ratio.
// The benchmark leases a Redis database of its own (1 to 15) so it never
// touches the lists of a daemon or of tests using the same server.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/context.h"
#include "base/log.h"
#include "daemon/event.h"
#include "daemon/handler.h"
#include "daemon/manager.h"
#include "daemon/subscriber.h"
#include "redis/client.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnhold;
using namespace tarnhold::daemon;
using namespace tarnhold::redis;
using Clock = std::chrono::steady_clock;

constexpr const char* kLeasePrefix = "tarnhold-bench:db-lease:";
constexpr size_t kBatch = 1000;

class NoopHandler : public Handler {
 public:
  bool CanHandle(std::string_view) const override { return true; }
  Status Handle(const Event&) override {
    if (done_.fetch_add(1) + 1 == target_) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    return Ok();
  }
  std::string Name() const override { return "noop-handler"; }

  void Expect(size_t n) {
    done_ = 0;
    target_ = n;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_.load() >= target_; });
  }

 private:
  std::atomic<size_t> done_{0};
  size_t target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

// CPU time of the whole process (all threads), user and system.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Rate {
  double events_per_sec = 0;
  double cpu_us_per_event = 0;
};

int Lease(RedisClient& admin) {
  for (int db = 1; db < 16; ++db) {
    auto got = admin.Command(Context::Background(),
                             {"SET", kLeasePrefix + std::to_string(db), "1", "NX", "EX", "3600"});
    if (!got) {
      std::fprintf(stderr, "redis: %s\n", got.error().Message().c_str());
      return 0;
    }
    if (got->kind == RedisReply::Kind::kStatus) return db;
  }
  std::fprintf(stderr, "no free Redis database to lease\n");
  return 0;
}

// Pushes n small events spread over all eleven lists.
bool Fill(RedisClient& redis, size_t n) {
  const auto& keys = QueueKeys();
  std::vector<std::vector<std::string>> per_key(keys.size());
  for (size_t i = 0; i < n; ++i) {
    size_t k = i % keys.size();
    per_key[k].push_back(fmt::format(
        R"({{"type":"{}","id":"ev-{}","timestamp":"2026-12-15T11:20:03Z","source_id":"bench",)"
        R"("node_id":"n1","payload":{{"task_id":"t-{}","site_id":"s-{}"}}}})",
        kQueuedEventTypes[k], i, i, i));
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    for (size_t off = 0; off < per_key[k].size(); off += kBatch) {
      std::vector<std::string> batch(
          per_key[k].begin() + static_cast<long>(off),
          per_key[k].begin() + static_cast<long>(std::min(off + kBatch, per_key[k].size())));
      if (!redis.RPush(Context::Background(), keys[k], batch)) return false;
    }
  }
  return true;
}

// The node the benchmark's events name, so they all run here.
constexpr const char* kNode = "n1";
SubscriberOptions BenchOptions() { return SubscriberOptions{.node_id = kNode}; }

Rate SubscriberRate(const std::shared_ptr<RedisClient>& redis, size_t n) {
  auto handler = std::make_shared<NoopHandler>();
  handler->Expect(n);
  auto manager = NewManager();
  manager->SetNodeID(kNode);
  manager->Register(handler);
  auto [ctx, cancel] = Context::Background().WithCancel();
  double cpu = CpuSeconds();
  auto start = Clock::now();
  auto sub = NewSubscriber(redis, manager, BenchOptions());
  auto loop = std::async(std::launch::async, [sub, ctx = ctx] { return sub->Start(ctx); });
  handler->Wait();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = CpuSeconds() - cpu;
  cancel();
  loop.wait();
  while (manager->InFlight() != 0) std::this_thread::sleep_for(1ms);
  (void)sub->Flush(Context::Background());  // the next round starts with an empty processing list
  return Rate{static_cast<double>(n) / secs, cpu * 1e6 / static_cast<double>(n)};
}

Rate PlainRate(const std::string& host, int port, int db, size_t n) {
  redisContext* c = redisConnect(host.c_str(), port);
  if (c == nullptr || c->err != 0) return {};
  std::string select_db = std::to_string(db);
  const char* select_argv[] = {"SELECT", select_db.c_str()};
  freeReplyObject(redisCommandArgv(c, 2, select_argv, nullptr));

  std::vector<const char*> argv{"BLPOP"};
  for (const auto& k : QueueKeys()) argv.push_back(k.c_str());
  argv.push_back("0");
  double cpu = CpuSeconds();
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr));
    if (reply == nullptr) {
      redisFree(c);
      return {};
    }
    freeReplyObject(reply);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = CpuSeconds() - cpu;
  redisFree(c);
  return Rate{static_cast<double>(n) / secs, cpu * 1e6 / static_cast<double>(n)};
}

int64_t CommandsProcessed(RedisClient& redis) {
  auto info = redis.Command(Context::Background(), {"INFO", "stats"});
  if (!info) return -1;
  auto at = info->str.find("total_commands_processed:");
  if (at == std::string::npos) return -1;
  return std::strtoll(info->str.c_str() + at + 25, nullptr, 10);
}

// An idle subscriber for `secs`: commands per second it sends (the server's
// count, so nothing else may use the server meanwhile) and CPU seconds per
// hour of this process. Then `probes` events pushed at random moments: the
// time from the push to the handler's start.
void IdleCost(const std::shared_ptr<RedisClient>& redis, int secs, int probes) {
  auto handler = std::make_shared<NoopHandler>();
  auto manager = NewManager();
  manager->Register(handler);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto loop = std::async(std::launch::async, [sub = NewSubscriber(redis, manager, BenchOptions()),
                                              ctx = ctx] { return sub->Start(ctx); });
  std::this_thread::sleep_for(1s);
  int64_t cmds = CommandsProcessed(*redis);
  double cpu = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  double cpu_used = CpuSeconds() - cpu;
  int64_t cmds_used = CommandsProcessed(*redis) - cmds - 1;  // less the INFO itself
  std::printf("idle %ds: %.1f Redis commands/s, %.2f CPU s/h\n", secs,
              static_cast<double>(cmds_used) / secs, cpu_used * 3600 / secs);

  std::vector<double> waits;
  std::srand(42);
  for (int i = 0; i < probes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + std::rand() % 250));
    handler->Expect(1);
    auto pushed = Clock::now();
    (void)redis->RPush(Context::Background(), QueueKeys()[0],
                       {R"({"type":"user.provisioning.requested","id":"probe"})"});
    handler->Wait();
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pushed).count());
  }
  cancel();
  loop.wait();
  std::sort(waits.begin(), waits.end());
  double sum = 0;
  for (double w : waits) sum += w;
  std::printf(
      "push to handler start at idle (%d probes): mean %.1f ms, median %.1f ms, max %.1f ms\n",
      probes, sum / waits.size(), waits[waits.size() / 2], waits.back());
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = std::getenv("TARNHOLD_TEST_REDIS_HOST");
  const char* port = std::getenv("TARNHOLD_TEST_REDIS_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    std::fprintf(stderr, "TARNHOLD_TEST_REDIS_HOST/PORT not set (run scripts/services.sh start)\n");
    return 2;
  }
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string address = std::string(host) + ":" + port;

  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::SetFdForTesting(devnull);

  RedisClient admin(RedisOptions{.address = address});
  int db = Lease(admin);
  if (db == 0) return 1;
  auto redis = NewRedisClient(RedisOptions{.address = address, .db = db});
  (void)redis->Command(Context::Background(), {"FLUSHDB"});

  std::printf("events: %zu over %zu lists, %d rounds (Redis %s, database %d)\n", n,
              QueueKeys().size(), rounds, address.c_str(), db);
  double best_dispatched = 0, best_plain = 0;
  int status = 0;
  for (int r = 1; r <= rounds && status == 0; ++r) {
    Rate dispatched, plain;
    if (Fill(*redis, n)) dispatched = SubscriberRate(redis, n);
    if (Fill(*redis, n)) plain = PlainRate(host, std::atoi(port), db, n);
    if (dispatched.events_per_sec == 0 || plain.events_per_sec == 0) {
      std::fprintf(stderr, "round %d failed: Redis went away\n", r);
      status = 1;
      break;
    }
    std::printf(
        "round %d: subscriber + dispatcher %8.0f events/s (%5.1f µs CPU/event), "
        "plain BLPOP %8.0f events/s (%5.1f µs CPU/event)\n",
        r, dispatched.events_per_sec, dispatched.cpu_us_per_event, plain.events_per_sec,
        plain.cpu_us_per_event);
    best_dispatched = std::max(best_dispatched, dispatched.events_per_sec);
    best_plain = std::max(best_plain, plain.events_per_sec);
  }
  if (status == 0) {
    std::printf("subscriber + dispatcher: %10.0f events/s (best)\n", best_dispatched);
    std::printf("plain BLPOP loop:        %10.0f events/s (best)\n", best_plain);
    std::printf("ratio:                   %10.2f\n", best_dispatched / best_plain);
    int idle_secs = argc > 3 ? std::atoi(argv[3]) : 30;
    if (idle_secs > 0) IdleCost(redis, idle_secs, 20);
  }

  (void)redis->Command(Context::Background(), {"FLUSHDB"});
  (void)admin.Del(Context::Background(), {kLeasePrefix + std::to_string(db)});
  log::SetFdForTesting(-1);
  return status;
}
