#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_receiver.h"

namespace tarnhold::http {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::HttpReceiver;
using Headers = std::vector<std::pair<std::string, std::string>>;

PostRequest Post(std::string url, std::string body = "{}", Headers headers = {}) {
  PostRequest req;
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return req;
}

TEST(CurlClient, PassesTheStatusThroughWhateverTheResponseBody) {
  HttpReceiver receiver;
  CurlClient client;
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, ""}, {204, ""}, {301, "moved"}, {404, "no"}, {503, std::string(1 << 20, 'x')}};
  for (const auto& c : cases) {
    receiver.Respond(c.status, c.body);
    auto r = client.Post(Context::Background(), Post(receiver.Url()));
    ASSERT_TRUE(r.has_value()) << c.status << ": " << r.error().Message();
    EXPECT_EQ(*r, c.status);
  }
}

TEST(CurlClient, SendsHeadersInOrderAndTheBodyExactly) {
  HttpReceiver receiver;
  CurlClient client;
  // Binary bytes, CRLFs and a size past libcurl's "Expect: 100-continue" threshold.
  std::string body = std::string("{\"a\":1}\r\n\0\xff", 11) + std::string(5000, 'z');
  Headers headers = {{"Content-Type", "application/json"},
                     {"X-Agent-Token", "t0k"},
                     {"X-Empty", ""},
                     {"X-Agent-Token", "second"}};
  auto r =
      client.Post(Context::Background(), Post(receiver.Url("/api/report?node=7"), body, headers));
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/report?node=7");
  EXPECT_EQ(got[0].body, body);
  Headers ours;
  for (const auto& h : got[0].headers) {
    if (h.first.starts_with("X-") || h.first == "Content-Type") ours.push_back(h);
    EXPECT_NE(h.first, "Expect");
  }
  EXPECT_EQ(ours, headers);
}

TEST(CurlClient, ReportsWhyNoResponseArrived) {
  HttpReceiver receiver;
  receiver.Respond(200, "", 5s);
  int closed = ClosedPort();
  struct Case {
    const char* name;
    PostRequest req;
    Code code;
  };
  PostRequest slow = Post(receiver.Url());
  slow.timeout = 200ms;
  const Case cases[] = {
      {"time-out", slow, Code::kDeadlineExceeded},
      {"refused", Post("http://127.0.0.1:" + std::to_string(closed) + "/"), Code::kUnavailable},
      {"not http", Post("file:///etc/passwd"), Code::kInvalidArgument},
      {"malformed", Post("http://[::1/"), Code::kInvalidArgument},
      {"header splitting", Post(receiver.Url(), "{}", {{"X-A", "v\r\nX-Injected: 1"}}),
       Code::kInvalidArgument},
      {"bad header name", Post(receiver.Url(), "{}", {{"X A:", "v"}}), Code::kInvalidArgument},
  };
  CurlClient client;
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = client.Post(Context::Background(), c.req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("post ")) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
  // Only the time-out case reached the receiver: refused headers never leave.
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

TEST(CurlClient, ErrorsNameTheDestinationWithoutCredentials) {
  int closed = ClosedPort();
  auto url = "http://agent:hunter2@127.0.0.1:" + std::to_string(closed) + "/hook?token=abc";
  auto r = CurlClient().Post(Context::Background(), Post(url));
  ASSERT_FALSE(r.has_value());
  std::string msg = r.error().Message();
  EXPECT_TRUE(msg.starts_with("post http://127.0.0.1:" + std::to_string(closed) + "/hook: "))
      << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("abc"), std::string::npos) << msg;
}

TEST(CurlClient, TheContextEndsAWaitAtOnce) {
  HttpReceiver receiver;
  receiver.Respond(200, "", 10s);
  CurlClient client;
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread stopper([&receiver, cancel] {
      receiver.WaitForRequests(1, 5s);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client.Post(ctx, Post(receiver.Url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(Code::kCanceled)) << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "cancellation was not prompt";
  }
  {
    auto ctx = Context::Background().WithTimeout(150ms);
    auto r = client.Post(ctx, Post(receiver.Url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded)) << r.error().Message();
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    auto r = client.Post(ctx, Post(receiver.Url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(Code::kCanceled));
  }
}

TEST(CurlClient, FollowsSameOriginRedirectsWhateverTheirBody) {
  HttpReceiver receiver;
  CurlClient client;
  // Real servers put a short page (or more) in a redirect.
  struct Case {
    int status;
    std::string location, body, target;
  };
  const Case cases[] = {
      {307, "/b", "", "/b"},
      {307, "/c?x=1", "Redirecting to /c?x=1", "/c?x=1"},
      {308, receiver.Url("/d"), std::string(256 << 10, 'r'), "/d"},
      {307, "e/f", "<html>moved</html>", "/a/e/f"},
  };
  for (const auto& c : cases) {
    size_t before = receiver.Requests().size();
    receiver.RespondOnce(c.status, {{"Location", c.location}}, c.body);
    PostRequest req = Post(receiver.Url("/a/x"), "{\"n\":1}", {{"X-Agent-Token", "t"}});
    req.max_redirects = 3;
    auto r = client.Post(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error().Message();
    EXPECT_EQ(*r, 200) << c.target;
    auto got = receiver.Requests();
    ASSERT_EQ(got.size(), before + 2) << c.target;
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().target, c.target);
    EXPECT_EQ(got.back().body, "{\"n\":1}");
  }
}

TEST(CurlClient, RedirectsShareTheOneTimeOut) {
  HttpReceiver receiver;
  CurlClient client;
  // Each hop alone is well inside the time-out; the chain is not.
  for (int i = 0; i < 8; ++i) receiver.RespondOnce(307, {{"Location", "/loop"}}, "moved", 300ms);
  PostRequest req = Post(receiver.Url("/loop"));
  req.timeout = 1s;
  req.max_redirects = 10;
  auto start = std::chrono::steady_clock::now();
  auto r = client.Post(Context::Background(), req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value()) << "status " << *r;
  EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with("post http://127.0.0.1:")) << r.error().Message();
  EXPECT_LT(took, 1800ms);
  EXPECT_LE(receiver.Requests().size(), 4u);
}

TEST(CurlClient, OneClientServesManyThreads) {
  HttpReceiver receiver;
  receiver.Respond(202);
  CurlClient client;
  std::atomic<int> accepted = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto r = client.Post(Context::Background(), Post(receiver.Url()));
          if (r && *r == 202) ++accepted;
        }
      });
    }
  }
  EXPECT_EQ(accepted, 30);
  EXPECT_EQ(receiver.Requests().size(), 30u);
}

}  // namespace
}  // namespace tarnhold::http
