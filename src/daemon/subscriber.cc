#include "daemon/subscriber.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "daemon/event.h"
#include "metrics/metrics.h"

namespace tarnhold::daemon {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The pause after a failed call. It does not watch the context: a stop
// request is seen at the top of the next pass.
constexpr auto kRetryPause = 1s;
// How long one script call may take before the socket gives up on a server
// that stopped answering. The script itself never blocks.
constexpr auto kCallTimeout = 10s;
constexpr auto kTypeTimeout = 5s;

// Moves messages into the processing list and settles finished ones, in
// one atomic step.
//   KEYS: processing list, delivery counts, dead-letter list, then the
//         queues in the order they are served.
//   ARGV: mode ("claim": take from the queues; "rotate": hand out the
//         processing list's oldest message again), how many messages,
//         byte budget, size limit, delivery limit, number of settlements,
//         per-queue limits ("n,n,...", one per queue, -1 for none; may be
//         empty), then three words per settlement: op, message, target.
// Settlements: "ack" removes one copy of the message and its count;
// "fwd" appends it to the target list first; "ret" takes back the delivery
// of a message whose handler returned "retry later"; "inc" counts its next
// delivery.
// Reply: { {tag, key, message-or-size, deliveries}..., wrong-typed keys,
// number of queues looked at }. Tags: "new", "old" (rotated), "big"
// (dropped for its size), "dead" (moved to the dead-letter list).
constexpr std::string_view kScript = R"lua(
local proc, counts, dead = KEYS[1], KEYS[2], KEYS[3]
local mode, want, budget = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3])
local max_size, max_deliveries = tonumber(ARGV[4]), tonumber(ARGV[5])

-- The count goes with the last copy; only a count left by a delivery that
-- never returned makes it look for another copy.
local function forget(msg)
  redis.call('LREM', proc, -1, msg)
  local digest = redis.sha1hex(msg)
  if redis.call('HINCRBY', counts, digest, -1) <= 0 or not redis.call('LPOS', proc, msg) then
    redis.call('HDEL', counts, digest)
  end
end

local limits = {}
for v in string.gmatch(ARGV[7], '[^,]+') do table.insert(limits, tonumber(v)) end

local i = 8
for _ = 1, tonumber(ARGV[6]) do
  local op, msg = ARGV[i], ARGV[i + 1]
  if op == 'ack' then
    forget(msg)
  elseif op == 'fwd' then
    redis.call('RPUSH', ARGV[i + 2], msg)
    forget(msg)
  elseif op == 'ret' then
    redis.call('HINCRBY', counts, redis.sha1hex(msg), -1)
  elseif op == 'inc' then
    redis.call('HINCRBY', counts, redis.sha1hex(msg), 1)
  end
  i = i + 3
end

local out, wrong, bytes, taken = {}, {}, 0, 0
-- The message has just been put at the head of the processing list.
local function deliver(tag, key, msg)
  local n = redis.call('HINCRBY', counts, redis.sha1hex(msg), 1)
  if n > max_deliveries then
    redis.call('LREM', proc, 1, msg)
    redis.call('RPUSH', dead, msg)
    if redis.call('LPOS', proc, msg) then
      redis.call('HINCRBY', counts, redis.sha1hex(msg), -1)
    else
      redis.call('HDEL', counts, redis.sha1hex(msg))
    end
    tag = 'dead'
    n = n - 1
  end
  table.insert(out, {tag, key, msg, n})
  bytes = bytes + #msg
end

local looked = 0
if mode == 'claim' then
  for k = 4, #KEYS do
    if taken >= want or bytes >= budget then break end
    looked = looked + 1
    local room = limits[k - 3] or -1
    while taken < want and bytes < budget and room ~= 0 do
      local msg = redis.pcall('LMOVE', KEYS[k], proc, 'LEFT', 'LEFT')
      if type(msg) == 'table' and msg.err then
        table.insert(wrong, KEYS[k])
        break
      end
      if not msg then break end
      taken = taken + 1
      room = room - 1
      if #msg > max_size then
        redis.call('LPOP', proc)
        table.insert(out, {'big', KEYS[k], tostring(#msg), 0})
      else
        deliver('new', KEYS[k], msg)
      end
    end
  end
elseif mode == 'rotate' then
  while taken < want and bytes < budget do
    local msg = redis.call('LMOVE', proc, proc, 'RIGHT', 'LEFT')
    if not msg then break end
    taken = taken + 1
    deliver('old', proc, msg)
  end
end
return {out, wrong, looked}
)lua";

std::vector<std::string> BuildQueueKeys() {
  std::vector<std::string> keys;
  keys.reserve(kQueuedEventTypes.size());
  for (std::string_view type : kQueuedEventTypes) {
    keys.push_back(std::string(kQueueKeyPrefix) + std::string(type));
  }
  return keys;
}

bool IsNoScript(const Error& err) { return err.Message().starts_with("NOSCRIPT"); }

// The event type a queue key serves: what follows its last ':'.
std::string_view TypeOfKey(std::string_view key) {
  size_t colon = key.rfind(':');
  return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

}  // namespace

const std::vector<std::string>& QueueKeys() {
  static const std::vector<std::string> keys = BuildQueueKeys();
  return keys;
}

std::vector<std::string> ListenKeys(std::string_view node_id) {
  std::vector<std::string> keys = QueueKeys();
  if (node_id.empty()) return keys;
  for (std::string_view type : kQueuedEventTypes) keys.push_back(NodeQueueKey(node_id, type));
  return keys;
}

std::string ProcessingKey(std::string_view node_id) {
  return node_id.empty() ? "event_queue:processing"
                         : fmt::format("event_queue:processing:{}", node_id);
}

std::string DeliveriesKey(std::string_view node_id) {
  return node_id.empty() ? "event_queue:deliveries"
                         : fmt::format("event_queue:deliveries:{}", node_id);
}

// What the handler tasks report back, kept until the loop sends it: the
// settlements for Redis, and the messages waiting out a back-off.
struct Subscriber::Ledger {
  struct Retry {
    Clock::time_point due;
    std::string raw;
    int retries = 0;   // back-offs so far
    std::string type;  // the event type, when it has a limit
  };

  std::mutex mu;
  std::vector<std::vector<std::string>> ops;  // {op, message, target}; guarded by mu
  std::vector<Retry> retries;                 // guarded by mu
  // Messages of a limited type taken and not yet finished; guarded by mu.
  std::map<std::string, size_t, std::less<>> held;
};

struct Subscriber::Step {
  struct Item {
    std::string tag;
    std::string key;
    std::string body;  // the message, or its size for "big"
    int64_t deliveries = 0;
  };
  std::vector<Item> items;
  std::set<std::string> wrong;
  size_t looked = 0;
};

Subscriber::Subscriber(std::shared_ptr<redis::RedisClient> redis,
                       std::shared_ptr<MessageProcessor> processor, SubscriberOptions options)
    : redis_(std::move(redis)),
      processor_(std::move(processor)),
      options_(std::move(options)),
      keys_(ListenKeys(options_.node_id)),
      processing_key_(ProcessingKey(options_.node_id)),
      deliveries_key_(DeliveriesKey(options_.node_id)),
      ledger_(std::make_shared<Ledger>()) {}

std::shared_ptr<Subscriber> NewSubscriber(std::shared_ptr<redis::RedisClient> redis,
                                          std::shared_ptr<MessageProcessor> processor,
                                          SubscriberOptions options) {
  return std::make_shared<Subscriber>(std::move(redis), std::move(processor), std::move(options));
}

Result<Subscriber::Step> Subscriber::step(const Context& ctx, const Context& connect, bool rotate,
                                          size_t want, std::string limits,
                                          std::vector<std::vector<std::string>> ops) {
  std::vector<std::string> argv{"EVALSHA",
                                "",
                                std::to_string(3 + keys_.size()),
                                processing_key_,
                                deliveries_key_,
                                std::string(kDeadLetterKey)};
  argv.insert(argv.end(), keys_.begin(), keys_.end());
  argv.insert(
      argv.end(),
      {rotate ? "rotate" : "claim", std::to_string(want), std::to_string(options_.batch_bytes),
       std::to_string(options_.max_message_size), std::to_string(options_.max_deliveries),
       std::to_string(ops.size()), std::move(limits)});
  for (auto& op : ops) {
    op.resize(3);
    for (auto& word : op) argv.push_back(std::move(word));
  }

  Result<redis::RedisReply> reply = Fail(Error("NOSCRIPT", Code::kInternal));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (script_sha_.empty()) {
      auto loaded = TRY(redis_->Command(ctx, connect, {"SCRIPT", "LOAD", std::string(kScript)}));
      script_sha_ = loaded.str;
    }
    argv[1] = script_sha_;
    reply = redis_->Command(ctx, connect, argv);
    if (reply || !IsNoScript(reply.error())) break;
    script_sha_.clear();  // the server lost its scripts (a restart): load again
  }
  if (!reply) return Fail(std::move(reply).error());

  using Kind = redis::RedisReply::Kind;
  auto bad = [] { return Fail(Error("queue script: unexpected reply", Code::kInternal)); };
  if (reply->kind != Kind::kArray || reply->elements.size() != 3) return bad();
  Step out;
  for (auto& e : reply->elements[0].elements) {
    if (e.elements.size() != 4) return bad();
    out.items.push_back(Step::Item{std::move(e.elements[0].str), std::move(e.elements[1].str),
                                   std::move(e.elements[2].str), e.elements[3].integer});
  }
  for (auto& e : reply->elements[1].elements) out.wrong.insert(std::move(e.str));
  out.looked = static_cast<size_t>(reply->elements[2].integer);
  return out;
}

std::string Subscriber::limitedType(std::string_view type) const {
  return options_.type_limits.contains(type) ? std::string(type) : std::string();
}

std::string Subscriber::limits() const {
  std::string out;
  for (const auto& key : keys_) {
    if (!out.empty()) out += ',';
    auto limit = options_.type_limits.find(TypeOfKey(key));
    if (limit == options_.type_limits.end()) {
      out += "-1";
      continue;
    }
    auto held = ledger_->held.find(limit->first);
    size_t taken = held == ledger_->held.end() ? 0 : held->second;
    out += std::to_string(limit->second > taken ? limit->second - taken : 0);
  }
  return out;
}

void Subscriber::deliver(std::string raw, int retries, std::string type) {
  auto text = std::make_shared<const std::string>(std::move(raw));
  auto settle = [ledger = ledger_, text, retries, type, first = options_.first_retry,
                 max = options_.max_retry](Settlement s) {
    std::lock_guard lock(ledger->mu);
    // A message of a limited type holds its place until it is finished; one
    // waiting out a back-off is still this agent's.
    if (!type.empty() && s.kind != Settlement::Kind::kRetryLater) {
      auto held = ledger->held.find(type);
      if (held != ledger->held.end() && --held->second == 0) ledger->held.erase(held);
    }
    switch (s.kind) {
      case Settlement::Kind::kFinished:
        ledger->ops.push_back({"ack", *text, ""});
        break;
      case Settlement::Kind::kForward:
        ledger->ops.push_back({"fwd", *text, std::move(s.forward_key)});
        break;
      case Settlement::Kind::kRetryLater: {
        auto delay = first * (int64_t{1} << std::min(retries, 16));
        if (delay > max) delay = max;
        ledger->ops.push_back({"ret", *text, ""});
        ledger->retries.push_back(
            {Clock::now() + std::chrono::duration_cast<Clock::duration>(delay), *text, retries + 1,
             type});
        break;
      }
    }
  };
  processor_->Deliver(*text, std::move(settle));
  options_.liveness->CountServed();  // service status: events served
}

Status Subscriber::Start(const Context& ctx) {
  log::Logf("event worker started, listening to queues: [{}]", fmt::join(keys_, " "));

  std::map<std::string, std::string> skipped;  // wrong-typed key -> the type it holds
  auto note_types = [&](const Step& st) {
    for (size_t k = 0; k < st.looked && k < keys_.size(); ++k) {
      const std::string& key = keys_[k];
      bool wrong = st.wrong.contains(key);
      if (wrong && !skipped.contains(key)) {
        auto type = redis_->Command(Context::Background().WithTimeout(kTypeTimeout), {"TYPE", key});
        skipped[key] = type ? type->str : "value of another type";
        log::Logf("[ERROR] queue {} holds a {}, not a list; skipped", key, skipped[key]);
      } else if (!wrong && skipped.contains(key)) {
        log::Logf("queue {} is usable again; resumed", key);
        skipped.erase(key);
      }
    }
  };

  // Messages left in the processing list are delivered first; the count is
  // asked again after a call whose outcome is unknown, once nothing of this
  // run is in flight (everything in the list is then a leftover).
  bool count_leftovers = true;
  bool unknown_outcome = false;
  int64_t leftovers = 0;

  for (;;) {
    options_.liveness->Beat();  // service watchdog: the loop is turning
    if (ctx.Done()) return Fail(ctx.Err());

    if (auto room = processor_->WaitForSlot(ctx); !room) {
      if (room.error().Is(Code::kCanceled)) return Ok();
      return room;
    }

    std::vector<std::vector<std::string>> ops;
    std::string queue_limits;
    std::vector<Ledger::Retry> due;
    size_t waiting = 0;
    Clock::time_point next_due = Clock::time_point::max();
    size_t free = processor_->FreeSlots();
    {
      std::lock_guard lock(ledger_->mu);
      if (unknown_outcome && processor_->InFlight() == 0 && ledger_->retries.empty() &&
          ledger_->ops.empty()) {
        unknown_outcome = false;
        count_leftovers = true;
      }
      auto now = Clock::now();
      std::stable_sort(ledger_->retries.begin(), ledger_->retries.end(),
                       [](const auto& a, const auto& b) { return a.due < b.due; });
      size_t n_due = 0;
      while (n_due < ledger_->retries.size() && n_due < free &&
             ledger_->retries[n_due].due <= now) {
        ++n_due;
      }
      due.assign(std::make_move_iterator(ledger_->retries.begin()),
                 std::make_move_iterator(ledger_->retries.begin() + static_cast<long>(n_due)));
      ledger_->retries.erase(ledger_->retries.begin(),
                             ledger_->retries.begin() + static_cast<long>(n_due));
      waiting = ledger_->retries.size();
      if (!ledger_->retries.empty()) next_due = ledger_->retries.front().due;
      ops.swap(ledger_->ops);
      queue_limits = limits();
    }
    for (const auto& r : due) ops.push_back({"inc", r.raw, ""});

    auto call_ctx = Context::Background().WithTimeout(kCallTimeout);
    auto dial_ctx = ctx.WithTimeout(kCallTimeout);

    if (count_leftovers) {
      auto len = redis_->Command(call_ctx, dial_ctx, {"LLEN", processing_key_});
      if (len && len->kind == redis::RedisReply::Kind::kInteger) {
        leftovers = len->integer;
        count_leftovers = false;
        if (leftovers > 0) {
          log::Logf(
              "{} message(s) left in {} by an earlier run; delivering them again, oldest first",
              leftovers, processing_key_);
        }
      } else {
        if (ctx.Done()) return Ok();
        log::Logf("queue worker error: {}",
                  len ? std::string("llen: unexpected reply") : len.error().Message());
        std::lock_guard lock(ledger_->mu);
        ledger_->ops.insert(ledger_->ops.begin(), std::make_move_iterator(ops.begin()),
                            std::make_move_iterator(ops.end()));
        for (auto& r : due) ledger_->retries.push_back(std::move(r));
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
    }

    bool rotate = leftovers > 0;
    size_t room = free > due.size() + waiting ? free - due.size() - waiting : 0;
    size_t want = std::min(room, options_.batch);
    if (rotate) want = std::min<size_t>(want, static_cast<size_t>(leftovers));

    Step got;
    if (want > 0 || !ops.empty()) {
      auto kept_ops = ops;
      auto stepped =
          step(call_ctx, dial_ctx, rotate, want, std::move(queue_limits), std::move(ops));
      if (!stepped) {
        if (ctx.Done() && stepped.error().Is(Code::kCanceled)) {
          std::lock_guard lock(ledger_->mu);
          ledger_->ops.insert(ledger_->ops.begin(), kept_ops.begin(), kept_ops.end());
          for (auto& r : due) ledger_->retries.push_back(std::move(r));
          return Ok();  // a dial ended by the stop
        }
        log::Logf("queue worker error: {}", stepped.error().Message());
        {
          std::lock_guard lock(ledger_->mu);
          ledger_->ops.insert(ledger_->ops.begin(), kept_ops.begin(), kept_ops.end());
          for (auto& r : due) ledger_->retries.push_back(std::move(r));
        }
        // The script may have run with its reply lost: whatever it moved
        // is found again once this run has nothing in flight.
        unknown_outcome = true;
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      got = std::move(*stepped);
    }
    if (!rotate) note_types(got);

    for (auto& r : due) {
      log::Logf("[EVENT] delivering again after a retry-later | {} | attempt={}",
                DescribeMessage(r.raw), r.retries + 1);
      deliver(std::move(r.raw), r.retries, std::move(r.type));
    }
    for (auto& item : got.items) {
      if (item.tag == "big") {
        metrics::MessageDropped("size");  // metrics hook
        log::Logf("[ERROR] message too large | queue={} | size={} bytes | limit={} bytes", item.key,
                  item.body, options_.max_message_size);
      } else if (item.tag == "dead") {
        log::Logf(
            "[ERROR] event moved to {} after {} deliveries without an outcome; not run again | {}",
            kDeadLetterKey, item.deliveries, DescribeMessage(item.body));
      } else {
        std::string type;
        if (item.tag == "old") {
          log::Logf("[EVENT] delivering again after a restart | {} | delivery={}",
                    DescribeMessage(item.body), item.deliveries);
          if (auto ev = DecodeEvent(item.body)) type = limitedType(ev->Type);
        } else {
          type = limitedType(TypeOfKey(item.key));
        }
        if (!type.empty()) {
          std::lock_guard lock(ledger_->mu);
          ++ledger_->held[type];
        }
        deliver(std::move(item.body), 0, std::move(type));
      }
    }
    if (rotate) {
      leftovers = got.items.empty() ? 0 : leftovers - static_cast<int64_t>(got.items.size());
      continue;
    }

    // Nothing more waiting in the queues (or no room for it): pause before
    // the next look, less when a back-off ends sooner.
    if (got.items.size() < want || want == 0) {
      auto pause = std::chrono::duration_cast<Clock::duration>(options_.idle_poll);
      if (next_due != Clock::time_point::max()) {
        pause = std::clamp(next_due - Clock::now(), Clock::duration::zero(), pause);
      }
      if (pause > Clock::duration::zero() && !ctx.SleepFor(pause)) return Ok();
    }
  }
}

Status Subscriber::Flush(const Context& ctx) {
  std::vector<std::vector<std::string>> ops;
  {
    std::lock_guard lock(ledger_->mu);
    ops.swap(ledger_->ops);
  }
  if (ops.empty()) return Ok();
  auto stepped = step(ctx, ctx, false, 0, "", std::move(ops));
  if (!stepped) return Fail(std::move(stepped).error());
  return Ok();
}

}  // namespace tarnhold::daemon
