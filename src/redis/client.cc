/*
 * Turns calls into lists of words, runs them through roundTrip and decodes the answers. roundTrip
 * gets a connection from acquire (an idle one, or a new one from dial), hands it to Exec and gives
 * it back through release. Exec is where commands are sent, AUTH and SELECT included, and it
 * copies the hiredis reply into a RedisReply before freeing it. The flags in Conn link these
 * steps: Exec sets broken, acquire sets reused, and roundTrip and release act on them. The idle
 * list is the mutable state that concurrent calls share, guarded by its mutex.
 */
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "base/resolve.h"

namespace tarnhold::redis {

namespace {

using namespace std::chrono_literals;

// Dialing never waits longer than this, whatever the context allows.
constexpr auto kDialTimeout = 5s;
// Idle connections kept for reuse; more are closed when released.
constexpr size_t kMaxIdle = 8;

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so a bracketed IPv6 host keeps its own colons: "[::1]:6379" gives host
// "::1" and port 6379. An empty host or port, as in ":6379" or "redis:", is refused, and so is a
// port outside 1 to 65535.
Result<HostPort> SplitAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid redis address {}", Quote(address)));
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParseInt(std::string_view(address).substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) {
    return Fail(Errorf(Code::kInvalidArgument, "invalid redis address {}", Quote(address)));
  }
  return HostPort{std::move(host), static_cast<int>(*port)};
}

// Splits the duration into whole seconds and leftover microseconds: 2.5s is 2500000 us, which
// becomes {2, 500000}. Anything below one microsecond, negative values included, is raised to 1.
timeval ToTimeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // zero would mean "no timeout" to the socket layer
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Deep-copies the reply, recursing into arrays, so the result stays valid after the hiredis reply
// is freed. Strings are copied by length, which keeps embedded NUL bytes. A type without a case of
// its own becomes kNil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
  }
  return out;
}

// Passes a failed reply on unchanged; op is used only to name the command when the server answered
// with something other than an integer.
Result<int64_t> ExpectInteger(Result<RedisReply> reply, std::string_view op) {
  if (!reply) return Fail(std::move(reply).error());
  if (reply->kind != RedisReply::Kind::kInteger) {
    return Fail(Errorf(Code::kInternal, "{}: unexpected reply", op));
  }
  return reply->integer;
}

// The command's words without copying them.
std::vector<std::string_view> Argv(std::initializer_list<std::string_view> head,
                                   const std::vector<std::string>& tail = {}) {
  // The views point into the caller's strings, so those must outlive the command. The extra slot
  // is for the timeout BLPop appends: BLPOP with two keys reserves 1 + 2 + 1 = 4.
  std::vector<std::string_view> argv;
  argv.reserve(head.size() + tail.size() + 1);
  argv.insert(argv.end(), head.begin(), head.end());
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

}  // namespace

// Owns its hiredis context: destroying a Conn closes the socket, which is how broken and surplus
// connections are dropped.
struct RedisClient::Conn {
  redisContext* c = nullptr;
  // Set by Exec once the socket can't be used again; release then lets the connection go instead
  // of keeping it.
  bool broken = false;
  // Set when the connection came from the idle list; roundTrip dials again only after a failure on
  // such a connection.
  bool reused = false;
  // Whether the socket carries a read/write timeout, so the common case (no
  // deadline, none set) costs no system call.
  bool has_timeout = true;

  ~Conn() {
    if (c != nullptr) redisFree(c);
  }
};

struct RedisClient::Idle {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> conns;  // guarded by mu
};

namespace {

// One command on one connection. A failure at the socket level marks the
// connection broken; a server error reply leaves it usable.
Result<RedisReply> Exec(RedisClient::Conn& conn, const Context& ctx, const std::string& address,
                        std::span<const std::string_view> argv) {
  // Checked before anything is written, so a context that is already over costs neither a command
  // nor the connection.
  if (ctx.Done()) return Fail(ctx.Err());
  auto remaining = ctx.Remaining();
  // A timeout left by an earlier command must be cleared when this context has no deadline, hence
  // the zero timeval. After a command with a deadline, the first one without makes this call and
  // the next one skips it.
  if (remaining || conn.has_timeout) {
    if (redisSetTimeout(conn.c, remaining ? ToTimeval(*remaining) : timeval{0, 0}) != REDIS_OK) {
      conn.broken = true;
      return Fail(Errorf(Code::kUnavailable, "redis {}: {}", address, conn.c->errstr));
    }
    conn.has_timeout = remaining.has_value();
  }

  // Pointers and lengths run in parallel, so words may hold any bytes and need no terminating NUL.
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }

  // Cancellation shuts the socket down so a blocked read returns at once.
  std::atomic<bool> shut{false};
  // The callback holds a reference to shut and the bare descriptor number. Its registration must
  // therefore end before this function returns: afterwards shut is gone, and the descriptor may be
  // closed and its number reused for another socket.
  int fd = conn.c->fd;
  auto on_cancel = ctx.OnCancel([&shut, fd] {
    shut.store(true);
    ::shutdown(fd, SHUT_RDWR);
  });
  auto* raw = static_cast<redisReply*>(
      redisCommandArgv(conn.c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
  on_cancel.reset();  // waits for a callback already running elsewhere

  // A null reply means the exchange itself failed. The context is asked first, because a
  // cancellation or an expired deadline also shows up here as a plain socket error.
  if (raw == nullptr) {
    conn.broken = true;
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Errorf(Code::kUnavailable, "redis {}: {}", address, conn.c->errstr));
  }
  // A reply that made it through is kept even when the socket was shut just
  // after: for BLPOP the message has already left the list.
  if (shut.load()) conn.broken = true;
  std::unique_ptr<redisReply, void (*)(void*)> reply(raw, freeReplyObject);
  // The server answered, so the stream is still in step and broken is left alone; its text becomes
  // the error message.
  if (reply->type == REDIS_REPLY_ERROR) {
    return Fail(Error(std::string(reply->str, reply->len), Code::kInternal));
  }
  return Convert(reply.get());
}

}  // namespace

RedisClient::RedisClient(RedisOptions options)
    : options_(std::move(options)), idle_(std::make_unique<Idle>()) {
  // hiredis writes with write(2): a server that went away would raise
  // SIGPIPE and end the process. Ignored, the write fails with EPIPE and
  // the connection is dropped like any other broken one.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Defined here because destroying idle_ needs the complete Idle type, which the header only
// declares.
RedisClient::~RedisClient() = default;

std::shared_ptr<RedisClient> NewRedisClient(RedisOptions options) {
  return std::make_shared<RedisClient>(std::move(options));
}

// Returns a connection only after connect, AUTH and SELECT have all succeeded. On an early return
// the unique_ptr closes whatever was opened.
Result<std::unique_ptr<RedisClient::Conn>> RedisClient::dial(const Context& ctx) {
  HostPort hp = TRY(SplitAddress(options_.address));
  // The name is looked up under the dial's own limit and the caller's stop,
  // and the addresses found are dialled in turn.
  Context dial_ctx = ctx.WithTimeout(kDialTimeout);
  auto ips = LookupHost(dial_ctx, hp.host);
  if (!ips) {
    // The caller's own stop is reported as such; running into the dial limit alone comes back as
    // kUnavailable.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(
        Errorf(Code::kUnavailable, "dial tcp {}: {}", options_.address, ips.error().Message()));
  }
  auto conn = std::make_unique<Conn>();
  // The addresses share one time budget: if the first uses up 3 of the 5 seconds, the second gets
  // at most 2.
  for (const std::string& ip : *ips) {
    if (dial_ctx.Done()) break;
    // Frees the previous failed attempt before its pointer is overwritten.
    if (conn->c != nullptr) redisFree(conn->c);
    conn->c = redisConnectWithTimeout(ip.c_str(), hp.port,
                                      ToTimeval(dial_ctx.Remaining().value_or(kDialTimeout)));
    if (conn->c == nullptr) {
      return Fail(
          Errorf(Code::kInternal, "dial tcp {}: cannot allocate context", options_.address));
    }
    if (conn->c->err == 0) break;
  }
  if (conn->c == nullptr || conn->c->err != 0) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Without a context no address was tried, so there is no errstr to quote.
    if (conn->c == nullptr) return Fail(dial_ctx.Err());
    return Fail(Errorf(Code::kUnavailable, "dial tcp {}: {}", options_.address, conn->c->errstr));
  }
  redisEnableKeepAlive(conn->c);

  // AUTH goes first because a server that requires a password refuses SELECT until then. Both are
  // bound to ctx rather than dial_ctx.
  if (!options_.password.empty()) {
    std::string_view auth[] = {"AUTH", options_.password};
    TRY_CTX(Exec(*conn, ctx, options_.address, auth), "auth");
  }
  // The selected database stays with the connection, so one taken from the idle list needs no new
  // SELECT.
  if (options_.db != 0) {
    std::string db = std::to_string(options_.db);
    std::string_view select[] = {"SELECT", db};
    TRY_CTX(Exec(*conn, ctx, options_.address, select), "select db {}", options_.db);
  }
  return conn;
}

Result<std::unique_ptr<RedisClient::Conn>> RedisClient::acquire(const Context& ctx) {
  {
    std::lock_guard lock(idle_->mu);
    // Takes the connection released last. The lock ends with this block, so a slow dial doesn't
    // hold up other callers.
    if (!idle_->conns.empty()) {
      auto conn = std::move(idle_->conns.back());
      idle_->conns.pop_back();
      conn->reused = true;
      return conn;
    }
  }
  return dial(ctx);
}

// Takes ownership, so a connection that isn't stored is closed on return: with eight already idle,
// a ninth goes.
void RedisClient::release(std::unique_ptr<Conn> conn) {
  if (conn->broken) return;
  std::lock_guard lock(idle_->mu);
  if (idle_->conns.size() < kMaxIdle) idle_->conns.push_back(std::move(conn));
}

Result<RedisReply> RedisClient::roundTrip(const Context& ctx,
                                          std::span<const std::string_view> argv,
                                          const Context* connect) {
  const Context& connect_ctx = connect != nullptr ? *connect : ctx;
  auto conn = TRY(acquire(connect_ctx));
  auto reply = Exec(*conn, ctx, options_.address, argv);
  // An idle connection may have died while it waited (a server restart, an
  // idle timeout): that one failure is not the caller's, so dial once more.
  if (!reply && conn->broken && conn->reused && !ctx.Done()) {
    // Uses dial rather than acquire, since other idle connections may have died along with this
    // one. The assignment closes the dead one.
    conn = TRY(dial(connect_ctx));
    reply = Exec(*conn, ctx, options_.address, argv);
  }
  release(std::move(conn));
  return reply;
}

Result<std::optional<std::pair<std::string, std::string>>> RedisClient::BLPop(
    const Context& ctx, const std::vector<std::string>& keys, int timeout_seconds) {
  return BLPop(ctx, ctx, keys, timeout_seconds);
}

Result<std::optional<std::pair<std::string, std::string>>> RedisClient::BLPop(
    const Context& ctx, const Context& connect, const std::vector<std::string>& keys,
    int timeout_seconds) {
  // Negative values are sent as "0", which waits without limit. The string is a named local
  // because argv only holds a view of it.
  std::string timeout = std::to_string(timeout_seconds < 0 ? 0 : timeout_seconds);
  auto argv = Argv({"BLPOP"}, keys);
  argv.push_back(timeout);
  auto reply = TRY(roundTrip(ctx, argv, &connect));
  using Popped = std::optional<std::pair<std::string, std::string>>;
  // A nil reply is the server's timeout passing; otherwise element 0 is the key that was popped
  // from and element 1 the value.
  if (reply.kind == RedisReply::Kind::kNil) return Popped();
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() < 2) {
    return Fail(Error("blpop: unexpected reply", Code::kInternal));
  }
  return Popped(std::pair(std::move(reply.elements[0].str), std::move(reply.elements[1].str)));
}

Result<RedisReply> RedisClient::Command(const Context& ctx, const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("redis: empty command", Code::kInvalidArgument));
  return roundTrip(ctx, Argv({}, argv));
}

Result<RedisReply> RedisClient::Command(const Context& ctx, const Context& connect,
                                        const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error("redis: empty command", Code::kInvalidArgument));
  return roundTrip(ctx, Argv({}, argv), &connect);
}

Status RedisClient::Ping(const Context& ctx) {
  std::string_view ping[] = {"PING"};
  // Any reply that isn't an error counts as success; its text is not compared.
  TRY(roundTrip(ctx, ping));
  return Ok();
}

Result<int64_t> RedisClient::HSet(const Context& ctx, const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  // Fields {a: 1, b: 2} become the six words HSET key a 1 b 2.
  std::vector<std::string> argv{"HSET", key};
  for (const auto& [field, value] : fields) {
    argv.push_back(field);
    argv.push_back(value);
  }
  return ExpectInteger(Command(ctx, argv), "hset");
}

Result<std::map<std::string, std::string>> RedisClient::HGetAll(const Context& ctx,
                                                                const std::string& key) {
  auto reply = TRY(Command(ctx, {"HGETALL", key}));
  // The reply is a flat list of field, value, field, value, so an odd count can't be paired. A
  // missing key yields an empty array and thus an empty map.
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() % 2 != 0) {
    return Fail(Error("hgetall: unexpected reply", Code::kInternal));
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < reply.elements.size(); i += 2) {
    out[std::move(reply.elements[i].str)] = std::move(reply.elements[i + 1].str);
  }
  return out;
}

Result<int64_t> RedisClient::RPush(const Context& ctx, const std::string& key,
                                   const std::vector<std::string>& values) {
  return ExpectInteger(roundTrip(ctx, Argv({"RPUSH", key}, values)), "rpush");
}

Result<int64_t> RedisClient::LPush(const Context& ctx, const std::string& key,
                                   const std::vector<std::string>& values) {
  return ExpectInteger(roundTrip(ctx, Argv({"LPUSH", key}, values)), "lpush");
}

Result<bool> RedisClient::Expire(const Context& ctx, const std::string& key,
                                 std::chrono::seconds ttl) {
  auto n = TRY(ExpectInteger(Command(ctx, {"EXPIRE", key, std::to_string(ttl.count())}), "expire"));
  // The server answers 1 when the expiry was set and 0 when it was not, for example because the
  // key is missing.
  return n == 1;
}

Result<int64_t> RedisClient::Del(const Context& ctx, const std::vector<std::string>& keys) {
  return ExpectInteger(roundTrip(ctx, Argv({"DEL"}, keys)), "del");
}

}  // namespace tarnhold::redis
