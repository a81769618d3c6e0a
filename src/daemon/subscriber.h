// The queue subscriber: takes messages from the event lists and hands each
// one, in the order taken, to the message processor, with at-least-once
// delivery kept in Redis itself.
//
// Delivery. A message is moved atomically (one Lua script) from its queue
// into this node's processing list and leaves it only once its processor
// has settled it: after every handler returned (their outcomes recorded),
// or when it was dropped, or moved to its node's list. A process that dies
// leaves its messages in the processing list; the next start delivers them
// again, oldest first, with a line naming each. Every delivery is counted
// in a hash beside the list (keyed by the message's SHA-1); a message whose
// handlers have not returned after max_deliveries deliveries (the agent died
// each time) goes to the dead-letter list instead of a further run. A
// message settled "retry later" stays in the processing list and is
// delivered again after a back-off (1 s, doubling up to 60 s) that does not
// count as a delivery. Settlements are sent to Redis with the next script
// call (or by Flush at shutdown), so one round trip serves a batch.
//
// Order. The shared lists are served in their fixed order, then this node's
// own lists ("event_queue:<node>:<type>") in the same order; a pass takes
// up to a batch from the first non-empty lists in that order. Messages due
// again after a back-off go before new ones.
//
// Backpressure. Before taking anything the loop waits for the processor to
// have room, and takes no more than its free slots minus the messages
// waiting for a retry, so a burst waits in Redis rather than in memory.
//
// Idle. Redis has no blocking move over many lists, so an empty pass is
// followed by a pause of idle_poll (100 ms): that bounds the latency an idle
// agent adds, at ten script calls a second.
//
// A stop never cuts a reply: a script call is bound to a deadline of its
// own, never to the stop (only the dial is), and the loop sees the stop
// between calls. A queue key holding another type than a list is skipped
// (reported once per change) while the others keep flowing. Messages larger
// than max_message_size are dropped inside Redis with one line naming the
// queue and the size, before anything reads them. Redis failures are logged
// and retried after a pause of one second, forever.
//
// Thread safety: Start runs the loop on the calling task; one Subscriber
// runs one loop at a time, and Flush is called after it returned.
// Settlements may arrive from any task. QueueKeys may be called from
// anywhere.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/event.h"
#include "daemon/liveness.h"
#include "daemon/manager.h"
#include "redis/client.h"

namespace tarnhold::daemon {

inline constexpr std::string_view kQueueKeyPrefix = "event_queue:";
inline constexpr std::string_view kDeadLetterKey = "event_queue:dead";
inline constexpr size_t kDefaultMaxMessageSize = 8 << 20;

struct SubscriberOptions {
  size_t max_message_size = kDefaultMaxMessageSize;
  // Service watchdog: beaten on every pass, counts every message handed over.
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  // This agent's node (NODE_ID): names its processing list and its own
  // queues. Empty: the shared queues only.
  std::string node_id{};
  int max_deliveries = 3;
  std::chrono::milliseconds idle_poll{100};
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
  // Messages taken per script call at most (and bytes, beyond the first).
  size_t batch = 64;
  size_t batch_bytes = 1 << 20;
  // Event types taken from their queues only while fewer than this many of
  // them are in flight here. Account commands run one at a time (the
  // system's user database has one lock), so a burst of them waits in Redis
  // rather than in the processing list, where every crash of the agent
  // would count a delivery against each of them.
  std::map<std::string, size_t, std::less<>> type_limits{
      {std::string(kEventUserProvisioningRequested), 4},
      {std::string(kEventUserDeprovisioningRequested), 4}};
};

// The shared list keys in their order: "event_queue:" and the event type,
// for every queued type.
const std::vector<std::string>& QueueKeys();
// Every key the subscriber takes from: the shared ones, then node_id's own
// (none when node_id is empty).
std::vector<std::string> ListenKeys(std::string_view node_id);
// node_id's processing list and its hash of delivery counts.
std::string ProcessingKey(std::string_view node_id);
std::string DeliveriesKey(std::string_view node_id);

class Subscriber {
 public:
  Subscriber(std::shared_ptr<redis::RedisClient> redis, std::shared_ptr<MessageProcessor> processor,
             SubscriberOptions options = {});

  // Delivers what a previous run left in the processing list, then runs the
  // loop until ctx is cancelled. Cancellation seen at the top of a pass
  // returns the context's error; cancellation that cuts a wait returns no
  // error.
  Status Start(const Context& ctx);

  // Sends the settlements reported since the loop's last script call (the
  // handlers that finished during the shutdown drain). Messages still
  // running or waiting for a retry stay in the processing list.
  Status Flush(const Context& ctx);

  struct Ledger;

 private:
  struct Step;
  Result<Step> step(const Context& ctx, const Context& connect, bool rotate, size_t want,
                    std::string limits, std::vector<std::vector<std::string>> ops);
  // type: the event type when it has a limit (it holds one of its places
  // until finished), else empty.
  void deliver(std::string raw, int retries, std::string type);
  std::string limitedType(std::string_view type) const;
  // How many more messages each queue may give now, for the script; call
  // with ledger_->mu held.
  std::string limits() const;

  std::shared_ptr<redis::RedisClient> redis_;
  std::shared_ptr<MessageProcessor> processor_;
  SubscriberOptions options_;
  std::vector<std::string> keys_;
  std::string processing_key_;
  std::string deliveries_key_;
  std::string script_sha_;
  std::shared_ptr<Ledger> ledger_;
};

std::shared_ptr<Subscriber> NewSubscriber(std::shared_ptr<redis::RedisClient> redis,
                                          std::shared_ptr<MessageProcessor> processor,
                                          SubscriberOptions options = {});

}  // namespace tarnhold::daemon
