// A thin Redis client over hiredis: the blocking list pop that feeds the
// event queues, and the few plain commands that file tasks and tests need.
//
// Connections are opened lazily on first use, never in the constructor. A
// connection that fails at the socket level is dropped, so the next call
// dials again: nothing is retried inside a call. Commands are sent as
// argument vectors (binary safe), never as formatted text. The password is
// sent with AUTH on every new connection and never appears in an error.
//
// Every call is bound to its context: the context's deadline becomes the
// socket timeout, and cancelling the context shuts the connection's socket
// down, which wakes a blocked BLPOP at once; the call then returns
// "context canceled" and the connection is discarded.
//
// Creating the first client sets SIGPIPE to be ignored for the whole
// process, so a write to a server that went away fails instead of ending it.
//
// Thread safety: RedisClient is safe for concurrent use. Each call takes a
// connection of its own from a small idle list (or dials a new one), so a
// long BLPOP never blocks other users of the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::redis {

struct RedisOptions {
  std::string address{};   // "host:port"
  std::string password{};  // empty: no AUTH
  int db = 0;              // non-zero: SELECT after connecting
};

// A decoded Redis reply. Error replies are not represented: they come back
// as an Error carrying the server's text.
struct RedisReply {
  enum class Kind { kNil, kInteger, kString, kStatus, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string str;  // kString and kStatus
  std::vector<RedisReply> elements;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& address() const { return options_.address; }

  // BLPOP over keys, in the given order (Redis serves the first non-empty
  // list). timeout_seconds 0 waits without limit. Returns (key, value), or
  // nullopt when the server's timeout passed without a message.
  Result<std::optional<std::pair<std::string, std::string>>> BLPop(
      const Context& ctx, const std::vector<std::string>& keys, int timeout_seconds);
  // The same, with getting a connection (looking the name up, dialling,
  // AUTH) bound to `connect` instead: a caller whose pop must never be cut
  // short under a reply in flight can still end a dial that has sent
  // nothing.
  Result<std::optional<std::pair<std::string, std::string>>> BLPop(
      const Context& ctx, const Context& connect, const std::vector<std::string>& keys,
      int timeout_seconds);

  // Any command as an argument vector.
  Result<RedisReply> Command(const Context& ctx, const std::vector<std::string>& argv);
  // The same, with getting a connection bound to `connect`, as for BLPop:
  // for a command whose reply must not be cut short by a stop (a script
  // that moves messages) while a dial may still be.
  Result<RedisReply> Command(const Context& ctx, const Context& connect,
                             const std::vector<std::string>& argv);

  Status Ping(const Context& ctx);
  // HSET key f1 v1 f2 v2 ...; returns the number of new fields.
  Result<int64_t> HSet(const Context& ctx, const std::string& key,
                       const std::vector<std::pair<std::string, std::string>>& fields);
  Result<std::map<std::string, std::string>> HGetAll(const Context& ctx, const std::string& key);
  // RPUSH / LPUSH; return the list's new length.
  Result<int64_t> RPush(const Context& ctx, const std::string& key,
                        const std::vector<std::string>& values);
  Result<int64_t> LPush(const Context& ctx, const std::string& key,
                        const std::vector<std::string>& values);
  // EXPIRE; true when the key exists and the timeout was set.
  Result<bool> Expire(const Context& ctx, const std::string& key, std::chrono::seconds ttl);
  // DEL; returns the number of keys removed.
  Result<int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);

  struct Conn;

 private:
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx);
  void release(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> dial(const Context& ctx);
  // Sends one command on a pooled connection, honouring ctx; a connection
  // is got under `connect` (ctx when null).
  Result<RedisReply> roundTrip(const Context& ctx, std::span<const std::string_view> argv,
                               const Context* connect = nullptr);

  RedisOptions options_;
  struct Idle;
  std::unique_ptr<Idle> idle_;
};

std::shared_ptr<RedisClient> NewRedisClient(RedisOptions options);

}  // namespace tarnhold::redis
