#include "daemon/subscriber.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "daemon/event.h"

namespace tarnhold::daemon {

namespace {

using namespace std::chrono_literals;

// The pause after a failed pop. It does not watch the context: a stop
// request is seen at the top of the next pass.
constexpr auto kRetryPause = 1s;

std::vector<std::string> BuildQueueKeys() {
  std::vector<std::string> keys;
  keys.reserve(kQueuedEventTypes.size());
  for (std::string_view type : kQueuedEventTypes) {
    keys.push_back(std::string(kQueueKeyPrefix) + std::string(type));
  }
  return keys;
}

}  // namespace

const std::vector<std::string>& QueueKeys() {
  static const std::vector<std::string> keys = BuildQueueKeys();
  return keys;
}

Subscriber::Subscriber(std::shared_ptr<redis::RedisClient> redis,
                       std::shared_ptr<MessageProcessor> processor)
    : redis_(std::move(redis)), processor_(std::move(processor)) {}

std::shared_ptr<Subscriber> NewSubscriber(std::shared_ptr<redis::RedisClient> redis,
                                          std::shared_ptr<MessageProcessor> processor) {
  return std::make_shared<Subscriber>(std::move(redis), std::move(processor));
}

Status Subscriber::Start(const Context& ctx) {
  const auto& keys = QueueKeys();
  log::Logf("event worker started, listening to queues: [{}]", fmt::join(keys, " "));
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());

    if (auto room = processor_->WaitForSlot(ctx); !room) {
      if (room.error().Is(Code::kCanceled)) return Ok();
      return room;
    }

    auto popped = redis_->BLPop(ctx, keys, 0);
    if (!popped) {
      if (popped.error().Is(Code::kCanceled) && ctx.Canceled()) return Ok();
      log::Logf("queue worker error: {}", popped.error().Message());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (*popped) processor_->ProcessEvent((*popped)->second);
  }
}

}  // namespace tarnhold::daemon
