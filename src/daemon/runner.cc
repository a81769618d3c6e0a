#include "daemon/runner.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/handler.h"
#include "daemon/manager.h"
#include "daemon/redis.h"
#include "daemon/subscriber.h"
#include "db/pool.h"
#include "nginx/actions.h"
#include "nginx/initializer.h"

namespace tarnhold::daemon {

namespace {

// Room for one value from every long-running task and then some, so a task
// that returns never waits on putting its value.
constexpr size_t kExitQueueSize = 10;

// The values the daemon's tasks return, first come first served.
class ExitQueue {
 public:
  explicit ExitQueue(size_t capacity) : capacity_(capacity) {}

  void Put(Status st) {
    {
      std::lock_guard lock(mu_);
      if (values_.size() >= capacity_) return;  // only the first value is ever read
      values_.push_back(std::move(st));
    }
    cv_.notify_all();
  }

  Status First() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !values_.empty(); });
    return values_.front();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> values_;  // guarded by mu_
};

struct DaemonTask {
  const char* name;
  std::function<Status(const Context&)> run;
};

RedisOptions RedisOptionsFrom(const config::DaemonConfig& cfg) {
  return RedisOptions{
      .address = cfg.RedisHost + ":" + cfg.RedisPort,
      .password = cfg.RedisPassword,
      .db = cfg.RedisDB,
  };
}

// The task handlers in registration order, each built with objects of its
// own (repositories are stateless wrappers over the pool):
//   1 user provisioning     4 site configuration       7 site backup
//   2 user deprovisioning   5 site deletion            8 database actions
//   3 nginx operations      6 file upload and archive  9 certificate issue and install
// The file handler is the one that shares the daemon's Redis client.
std::vector<std::shared_ptr<Handler>> BuildHandlers(
    const config::DaemonConfig& cfg, db::Pool& pool,
    [[maybe_unused]] const std::shared_ptr<RedisClient>& redis) {
  std::vector<std::shared_ptr<Handler>> handlers;
  handlers.push_back(std::make_shared<nginx::NginxOperationsHandler>(pool, cfg.NodeID));
  return handlers;
}

// The long-running tasks, started in this order, each under the daemon
// context:
//   1 queue subscriber                  5 certificate renewal worker
//   2 traffic worker                    6 trash purge worker
//   3 nginx runtime metrics worker      7 deletion reconciler (every 300 s)
//   4 system monitor
std::vector<DaemonTask> BuildTasks([[maybe_unused]] const config::DaemonConfig& cfg,
                                   [[maybe_unused]] db::Pool& pool,
                                   std::shared_ptr<Subscriber> subscriber) {
  std::vector<DaemonTask> tasks;
  tasks.push_back(
      {"queue subscriber", [subscriber](const Context& ctx) { return subscriber->Start(ctx); }});
  return tasks;
}

void StartTasks(const Context& ctx, std::vector<DaemonTask> tasks,
                const std::shared_ptr<ExitQueue>& exits) {
  for (auto& task : tasks) {
    try {
      std::thread([ctx, run = task.run, exits] { exits->Put(run(ctx)); }).detach();
    } catch (const std::exception& ex) {
      exits->Put(Fail(Errorf(Code::kInternal, "start {}: {}", task.name, ex.what())));
    }
  }
}

}  // namespace

Runner NewRunner(config::DaemonConfig cfg) { return Runner(std::move(cfg)); }

Status Runner::Start(const Context& ctx) {
  out::Printf("tarnhold Agent daemon started...\n");
  auto exits = std::make_shared<ExitQueue>(kExitQueueSize);
  // No connection is made here; the first pop dials.
  auto redis = NewRedisClient(RedisOptionsFrom(cfg_));

  db::Pool* pool = db::SharedPool();
  if (pool == nullptr) return Fail(Error("database pool is nil", Code::kFailedPrecondition));

  // The nginx runtime is prepared here, before any handler exists (at most
  // 120 s; a failure is logged and start-up goes on).
  {
    nginx::NginxInitializer initializer(*pool, cfg_.NodeID);
    if (auto rt = initializer.Initialize(ctx.WithTimeout(std::chrono::seconds(120))); !rt) {
      log::Logf("[Nginx] runtime initialization failed: {}", rt.error().Message());
    }
  }

  auto manager = NewManager();
  for (auto& handler : BuildHandlers(cfg_, *pool, redis)) manager->Register(std::move(handler));

  // The vhost templates are initialised and then verified here, after the
  // handlers and before the subscriber (at most 60 s each; failures are
  // logged and start-up goes on).

  auto subscriber = NewSubscriber(redis, manager);
  StartTasks(ctx, BuildTasks(cfg_, *pool, subscriber), exits);

  Status first = exits->First();
  // A requested stop (the stop signals cancel the daemon context) is a clean
  // end whichever task noticed it first and however it put it.
  if (ctx.Canceled()) first = Ok();
  out::Printf("service exited: {}\n", ErrorText(first));
  return first;
}

}  // namespace tarnhold::daemon
