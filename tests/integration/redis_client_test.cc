// The Redis client against a real server: binary-safe commands, error
// replies, deadlines, lazy dialing, AUTH and SELECT.
#include "redis/client.h"

#include <future>

#include <gtest/gtest.h>

#include "integration/daemon_redis_support.h"

namespace tarnhold::redis {
namespace {

using namespace std::chrono_literals;
using tarnhold::testing::PrivateRedis;

// Runs the client's commands against a live server and checks the replies, the error texts and how
// long calls wait. The fixture tests reach the leased database's client through redis(), while the
// two plain tests start a PrivateRedis of their own, since they stop the server or need a password
// on it. A failed call returns a value holding an error, whose message and code the tests compare.
class RedisClientTest : public tarnhold::testing::LeasedRedisTest {
 protected:
  RedisClient& redis() { return *db_->client(); }
};

TEST_F(RedisClientTest, CommandsAreBinarySafe) {
  // The length is passed because building from the bare literal would stop at the first NUL.
  // Eleven counts the ten characters plus the literal's own terminator, so the value has a NUL
  // inside and one at its end, besides a CRLF and the * and $ that the Redis protocol uses as
  // markers.
  const std::string odd = std::string("a\0b\r\n*3 $x", 11);
  auto added = redis().HSet(ctx_, "h", {{"status", "uploading"}, {"msg", odd}});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(*added, 2);
  auto hash = redis().HGetAll(ctx_, "h");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, (std::map<std::string, std::string>{{"status", "uploading"}, {"msg", odd}}));
  EXPECT_EQ(redis().Expire(ctx_, "h", 60s).value(), true);
  EXPECT_EQ(redis().Expire(ctx_, "missing", 60s).value(), false);
  // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive number proves
  // that Expire took effect.
  EXPECT_GT(redis().Command(ctx_, {"TTL", "h"})->integer, 0);

  EXPECT_EQ(redis().RPush(ctx_, "l", {"b", odd}).value(), 2);
  EXPECT_EQ(redis().LPush(ctx_, "l", {"a"}).value(), 3);
  // The list is now a, b, odd. BLPOP takes the head of the first key that has elements, so it
  // passes over "empty" and names "l" in its reply.
  auto popped = redis().BLPop(ctx_, {"empty", "l"}, 1);
  ASSERT_TRUE(popped.has_value() && popped->has_value());
  EXPECT_EQ((*popped)->first, "l");
  EXPECT_EQ((*popped)->second, "a");
  // DEL counts the keys it removed: "h" and "l", which still holds two elements, but not
  // "missing".
  EXPECT_EQ(redis().Del(ctx_, {"h", "l", "missing"}).value(), 2);

  // The server's timeout passing is no error: just no message.
  auto none = redis().BLPop(ctx_, {"empty"}, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(RedisClientTest, ErrorRepliesKeepTheConnection) {
  ASSERT_TRUE(redis().Command(ctx_, {"SET", "s", "text"}).has_value());
  auto wrong = redis().RPush(ctx_, "s", {"x"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Message().starts_with("WRONGTYPE ")) << wrong.error().Message();
  auto unknown = redis().Command(ctx_, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Message().starts_with("ERR unknown command"))
      << unknown.error().Message();
  // An error reply is still a complete reply, so the next command must get its own answer and not
  // a leftover.
  EXPECT_TRUE(redis().Ping(ctx_).has_value());
}

TEST_F(RedisClientTest, ContextBoundsABlockingPop) {
  // A deadline ends the wait with the deadline error.
  auto start = std::chrono::steady_clock::now();
  // A BLPOP timeout of 0 means wait forever on the server, so only the context's 200 ms can end
  // this call.
  auto timed = redis().BLPop(Context::Background().WithTimeout(200ms), {"empty"}, 0);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(Code::kDeadlineExceeded)) << timed.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Cancellation wakes it while other users of the client go on meanwhile.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The async policy forces a separate thread; a deferred task would not start until get(), and
  // wait_for would report deferred instead of timeout.
  auto blocked =
      std::async(std::launch::async, [&, ctx = ctx] { return redis().BLPop(ctx, {"empty"}, 0); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(redis().Ping(ctx_).has_value());
  cancel();
  // Checked before get(), which would hang the test if cancelling had not woken the pop.
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto canceled = blocked.get();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(Code::kCanceled));
  EXPECT_EQ(canceled.error().Message(), "context canceled");

  // The connections left behind still serve.
  EXPECT_EQ(redis().RPush(ctx_, "after", {"x"}).value(), 1);
}

TEST(RedisClient, DialsLazilyAndAgainAfterAFailure) {
  if (!PrivateRedis::Available()) GTEST_SKIP() << "redis-server not installed";
  PrivateRedis server;
  // Nothing listens yet: constructing is fine, the first call fails.
  RedisClient client(RedisOptions{.address = server.address()});
  auto ctx = Context::Background().WithTimeout(30s);
  auto down = client.Ping(ctx);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "dial tcp " + server.address() + ": Connection refused");
  EXPECT_TRUE(down.error().Is(Code::kUnavailable));

  ASSERT_TRUE(server.Start());
  // The same client object recovers, so the earlier dial failure is not remembered.
  EXPECT_TRUE(client.Ping(ctx).has_value());
  // A restart behind an idle connection costs the caller nothing.
  server.Stop();
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(client.Ping(ctx).has_value());
}

TEST(RedisClient, AuthenticatesAndSelectsWithoutLeakingThePassword) {
  if (!PrivateRedis::Available()) GTEST_SKIP() << "redis-server not installed";
  const std::string password = "s3cret-Pa55";
  PrivateRedis server({"--requirepass", password});
  ASSERT_TRUE(server.Start(password));
  auto ctx = Context::Background().WithTimeout(30s);

  RedisClient wrong(RedisOptions{.address = server.address(), .password = "not-it"});
  auto refused = wrong.Ping(ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("auth: WRONGPASS"))
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("not-it"), std::string::npos);

  RedisClient none(RedisOptions{.address = server.address()});
  auto unauthenticated = none.Ping(ctx);
  ASSERT_FALSE(unauthenticated.has_value());
  // Without a password set, the refusal is the server's answer to the command itself, hence no
  // "auth: " prefix.
  EXPECT_TRUE(unauthenticated.error().Message().starts_with("NOAUTH"));

  RedisClient db3(RedisOptions{.address = server.address(), .password = password, .db = 3});
  ASSERT_TRUE(db3.Command(ctx, {"SET", "k", "in-3"}).has_value());
  RedisClient db0(RedisOptions{.address = server.address(), .password = password});
  // Key "k" exists in database 3 only, so a nil here shows that db3 really switched databases.
  EXPECT_EQ(db0.Command(ctx, {"GET", "k"})->kind, RedisReply::Kind::kNil);
  EXPECT_EQ(db3.Command(ctx, {"GET", "k"})->str, "in-3");

  RedisClient bad_db(RedisOptions{.address = server.address(), .password = password, .db = 99});
  auto out_of_range = bad_db.Ping(ctx);
  ASSERT_FALSE(out_of_range.has_value());
  // The password is right, so the failure comes from the SELECT step and its message names the
  // index asked for.
  EXPECT_TRUE(out_of_range.error().Message().starts_with("select db 99: ERR"))
      << out_of_range.error().Message();
}

}  // namespace
}  // namespace tarnhold::redis
