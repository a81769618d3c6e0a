// The queue subscriber: pops messages from the eleven event lists with one
// blocking BLPOP at a time and hands each message, in pop order, to the
// message processor.
//
// Before each pop it waits for the processor to have room (the dispatcher's
// cap on running handler tasks), so a burst waits in Redis rather than in
// memory. Redis failures are logged and retried after a pause of one second,
// forever; the pop removes the message, so nothing is ever re-queued.
//
// A stop never cuts a pop: each pop waits at most a second on the server,
// and the loop checks for the stop between pops, so every message that
// left Redis is handed to the processor. A queue key holding another type
// than a list is skipped (reported once per change) while the others keep
// flowing. Messages larger than max_message_size are dropped with one line
// naming the queue and the size, before anything decodes them.
//
// Thread safety: Start runs the loop on the calling task; one Subscriber
// runs one loop at a time. QueueKeys may be called from anywhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/liveness.h"
#include "daemon/manager.h"
#include "redis/client.h"

namespace tarnhold::daemon {

inline constexpr std::string_view kQueueKeyPrefix = "event_queue:";
inline constexpr size_t kDefaultMaxMessageSize = 8 << 20;

struct SubscriberOptions {
  size_t max_message_size = kDefaultMaxMessageSize;
  // Service watchdog: beaten on every pass, counts every message handed over.
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
};

// The list keys in the order they are given to BLPOP: "event_queue:" and
// the event type, for every queued type.
const std::vector<std::string>& QueueKeys();

class Subscriber {
 public:
  Subscriber(std::shared_ptr<redis::RedisClient> redis, std::shared_ptr<MessageProcessor> processor,
             SubscriberOptions options = {});

  // Runs the pop loop until ctx is cancelled. Cancellation seen at the top
  // of a pass returns the context's error; cancellation that cuts a wait
  // (for a slot or for a message) returns no error.
  Status Start(const Context& ctx);

 private:
  std::shared_ptr<redis::RedisClient> redis_;
  std::shared_ptr<MessageProcessor> processor_;
  SubscriberOptions options_;
};

std::shared_ptr<Subscriber> NewSubscriber(std::shared_ptr<redis::RedisClient> redis,
                                          std::shared_ptr<MessageProcessor> processor,
                                          SubscriberOptions options = {});

}  // namespace tarnhold::daemon
