#include "daemon/subscriber.h"

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "daemon/event.h"
#include "metrics/metrics.h"

namespace tarnhold::daemon {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pause after a failed pop. It does not watch the context: a stop
// request is seen at the top of the next pass.
constexpr auto kRetryPause = 1s;

// The server-side wait of one pop. A pop is never cut short by a stop: once
// Redis has sent a message it is off the list, and a socket shut under a
// reply in flight would lose it. The loop sees a stop within this wait
// instead, and every message popped is handed over.
constexpr int kPopWaitSeconds = 1;
// How long a pop may take beyond its server-side wait before the socket
// gives up on a server that stopped answering.
constexpr auto kPopGrace = 10s;
// How often a queue skipped for holding the wrong type is looked at again.
constexpr auto kRecheckPeriod = 5s;
constexpr auto kTypeTimeout = 5s;

std::vector<std::string> BuildQueueKeys() {
  std::vector<std::string> keys;
  keys.reserve(kQueuedEventTypes.size());
  for (std::string_view type : kQueuedEventTypes) {
    keys.push_back(std::string(kQueueKeyPrefix) + std::string(type));
  }
  return keys;
}

// The queues given to BLPOP. A key that holds something other than a list
// makes BLPOP fail for every key it is given with; such a key is left out
// (and reported once) while it stays that way, so the other queues keep
// flowing, and looked at again every kRecheckPeriod.
class QueueSet {
 public:
  QueueSet(redis::RedisClient& redis, const std::vector<std::string>& keys)
      : redis_(redis), keys_(keys), active_(keys) {}

  const std::vector<std::string>& Active() const { return active_; }

  // After a WRONGTYPE failure: finds the keys to blame and skips them.
  // False when none was found (it changed back in the meantime).
  bool SkipWrongTyped(const Context& ctx) {
    bool found = false;
    for (const auto& key : active_) {
      auto type = typeOf(ctx, key);
      if (type && !Usable(*type)) {
        skipped_[key] = *type;
        log::Logf("[ERROR] queue {} holds a {}, not a list; skipped", key, *type);
        found = true;
      }
    }
    if (found) {
      rebuild();
      next_recheck_ = Clock::now() + kRecheckPeriod;
    }
    return found;
  }

  // Takes back the skipped keys that are lists again (or gone).
  void Recheck(const Context& ctx) {
    if (skipped_.empty() || Clock::now() < next_recheck_) return;
    next_recheck_ = Clock::now() + kRecheckPeriod;
    bool changed = false;
    for (auto it = skipped_.begin(); it != skipped_.end();) {
      auto type = typeOf(ctx, it->first);
      if (!type || *type == it->second) {
        ++it;
      } else if (Usable(*type)) {
        log::Logf("queue {} is usable again; resumed", it->first);
        it = skipped_.erase(it);
        changed = true;
      } else {
        it->second = *type;
        log::Logf("[ERROR] queue {} holds a {}, not a list; skipped", it->first, *type);
        ++it;
      }
    }
    if (changed) rebuild();
  }

 private:
  static bool Usable(std::string_view type) { return type == "list" || type == "none"; }

  std::optional<std::string> typeOf(const Context& ctx, const std::string& key) {
    auto reply = redis_.Command(ctx.WithTimeout(kTypeTimeout), {"TYPE", key});
    if (!reply) return std::nullopt;
    return reply->str;
  }

  // Keeps the fixed order of the keys that are not skipped.
  void rebuild() {
    active_.clear();
    for (const auto& key : keys_) {
      if (!skipped_.contains(key)) active_.push_back(key);
    }
  }

  redis::RedisClient& redis_;
  const std::vector<std::string>& keys_;
  std::vector<std::string> active_;
  std::map<std::string, std::string> skipped_;  // key -> the type it holds
  Clock::time_point next_recheck_{};
};

bool IsWrongType(const Error& err) { return err.Message().starts_with("WRONGTYPE"); }

}  // namespace

const std::vector<std::string>& QueueKeys() {
  static const std::vector<std::string> keys = BuildQueueKeys();
  return keys;
}

Subscriber::Subscriber(std::shared_ptr<redis::RedisClient> redis,
                       std::shared_ptr<MessageProcessor> processor, SubscriberOptions options)
    : redis_(std::move(redis)), processor_(std::move(processor)), options_(options) {}

std::shared_ptr<Subscriber> NewSubscriber(std::shared_ptr<redis::RedisClient> redis,
                                          std::shared_ptr<MessageProcessor> processor,
                                          SubscriberOptions options) {
  return std::make_shared<Subscriber>(std::move(redis), std::move(processor), options);
}

Status Subscriber::Start(const Context& ctx) {
  const auto& keys = QueueKeys();
  log::Logf("event worker started, listening to queues: [{}]", fmt::join(keys, " "));
  QueueSet queues(*redis_, keys);
  for (;;) {
    options_.liveness->Beat();  // service watchdog: the loop is turning
    if (ctx.Done()) return Fail(ctx.Err());

    if (auto room = processor_->WaitForSlot(ctx); !room) {
      if (room.error().Is(Code::kCanceled)) return Ok();
      return room;
    }

    queues.Recheck(ctx);
    if (queues.Active().empty()) {
      if (!ctx.SleepFor(std::chrono::seconds(kPopWaitSeconds))) return Ok();
      continue;
    }

    // Bound to a deadline of its own, not to ctx: see kPopWaitSeconds. A
    // dial has nothing in flight, so the stop may end that.
    auto pop_ctx =
        Context::Background().WithTimeout(std::chrono::seconds(kPopWaitSeconds) + kPopGrace);
    auto dial_ctx = ctx.WithTimeout(std::chrono::seconds(kPopWaitSeconds) + kPopGrace);
    auto popped = redis_->BLPop(pop_ctx, dial_ctx, queues.Active(), kPopWaitSeconds);
    if (!popped) {
      if (ctx.Done()) return Ok();  // a dial ended by the stop
      if (IsWrongType(popped.error()) && queues.SkipWrongTyped(ctx)) continue;
      log::Logf("queue worker error: {}", popped.error().Message());
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (!*popped) {
      if (ctx.Done()) return Ok();  // the wait ended with the stop
      continue;
    }
    auto& [key, message] = **popped;
    if (message.size() > options_.max_message_size) {
      metrics::MessageDropped("size");  // metrics hook
      log::Logf("[ERROR] message too large | queue={} | size={} bytes | limit={} bytes", key,
                message.size(), options_.max_message_size);
      continue;
    }
    processor_->ProcessEvent(message);
    options_.liveness->CountServed();  // service status: events served
  }
}

}  // namespace tarnhold::daemon
