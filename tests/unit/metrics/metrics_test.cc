#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/registry.h"
#include "metrics/server.h"

namespace tarnhold::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsRegistry, RendersTheTextFormat) {
  Registry r;
  auto& events = r.AddCounter("t_events_total", "Events.", {"type", "outcome"});
  auto& depth = r.AddGauge("t_depth", "Depth.");
  auto& took = r.AddHistogram("t_seconds", "Time.", {"handler"}, {0.1, 1, 10});
  events.With({"a", "success"}).Inc(3);
  events.With({"a", "success"}).Inc();
  // Quote, backslash and newline escaped; a control byte and bytes that are
  // not UTF-8 replaced, so one odd value cannot spoil the page.
  events.With({"q\"b\\n\nx\x01\xff\xc0\xaf", "ü"}).Inc();
  depth.With({}).Set(-2.5);
  auto& h = took.With({"h"});
  for (double v : {0.05, 0.1, 0.5, 3.0, 99.0}) h.Observe(v);
  r.AddCollector([](TextWriter& out) {
    out.Header("t_late", "Read at scrape.", "gauge");
    out.Sample("t_late", {}, {}, 7);
  });

  EXPECT_EQ(r.Render(),
            "# HELP t_events_total Events.\n"
            "# TYPE t_events_total counter\n"
            "t_events_total{type=\"a\",outcome=\"success\"} 4\n"
            "t_events_total{type=\"q\\\"b\\\\n\\nx\uFFFD\uFFFD\uFFFD\uFFFD\",outcome=\"ü\"} 1\n"
            "# HELP t_depth Depth.\n"
            "# TYPE t_depth gauge\n"
            "t_depth -2.5\n"
            "# HELP t_seconds Time.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{handler=\"h\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{handler=\"h\",le=\"1\"} 3\n"
            "t_seconds_bucket{handler=\"h\",le=\"10\"} 4\n"
            "t_seconds_bucket{handler=\"h\",le=\"+Inf\"} 5\n"
            "t_seconds_sum{handler=\"h\"} 102.65\n"
            "t_seconds_count{handler=\"h\"} 5\n"
            "# HELP t_late Read at scrape.\n"
            "# TYPE t_late gauge\n"
            "t_late 7\n");
}

TEST(MetricsRegistry, LabelValuesFromOutsideCannotGrowWithoutBound) {
  Registry r;
  auto& f = r.AddCounter("t_total", "T.", {"type"}, 4);
  for (int i = 0; i < 1000; ++i) f.With({"type-" + std::to_string(i)}).Inc();
  std::string page = r.Render();
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 2 + 4) << page;
  EXPECT_NE(page.find("t_total{type=\"other\"} 997\n"), std::string::npos) << page;
  EXPECT_NE(page.find("t_total{type=\"type-0\"} 1\n"), std::string::npos) << page;
}

TEST(MetricsRegistry, ConcurrentUpdatesAreNeverLost) {
  Registry r;
  auto& c = r.AddCounter("t_total", "T.", {"k"});
  auto& g = r.AddGauge("t_gauge", "G.");
  auto& h = r.AddHistogram("t_seconds", "H.", {}, {1});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20000; ++i) {
          c.With({t % 2 ? "odd" : "even"}).Inc();
          g.With({}).Add(1);
          g.With({}).Add(-1);
          h.With({}).Observe(0.5);
        }
      });
    }
    // Scrapes while the counts move.
    for (int i = 0; i < 20; ++i) (void)r.Render();
  }
  EXPECT_EQ(c.With({"odd"}).Value() + c.With({"even"}).Value(), 160000u);
  EXPECT_EQ(g.With({}).Value(), 0);
  EXPECT_EQ(h.With({}).Count(), 160000u);
  EXPECT_EQ(h.With({}).Sum(), 80000);
}

TEST(MetricsHooks, HandlerOutcomesAndInFlight) {
  Registry& r = Enable();
  EXPECT_TRUE(Enabled());
  auto count = [&](const std::string& line) {
    std::string page = r.Render();
    size_t at = page.find("\n" + line + " ");
    return at == std::string::npos ? -1.0 : std::stod(page.substr(at + line.size() + 2));
  };
  const std::string finished = "tarnhold_agent_events_finished_total{type=\"t.hooks\",outcome=";
  {
    HandlerRun a("t.hooks", "HooksHandler");
    HandlerRun b("t.hooks", "HooksHandler");
    EXPECT_GE(count("tarnhold_agent_tasks_in_flight"), 2);
    a.Finish(Ok());
    b.Finish(Fail(RetryLater(Error("connection refused", Code::kUnavailable))));
  }
  {
    HandlerRun c("t.hooks", "HooksHandler");
    c.Finish(Fail(Error("disk full", Code::kInternal)));
    c.Finish(Ok());  // counted once
  }
  EXPECT_EQ(count(finished + "\"success\"}"), 1);
  EXPECT_EQ(count(finished + "\"retry\"}"), 1);
  EXPECT_EQ(count(finished + "\"failure\"}"), 1);
  EXPECT_EQ(count("tarnhold_agent_handler_duration_seconds_count{handler=\"HooksHandler\"}"), 3);
}

// One request on a fresh connection; the whole answer.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(MetricsServer, ServesTheRegistryAndNothingElse) {
  Registry r;
  r.AddCounter("t_total", "T.").With({}).Inc(5);
  auto server = Server::Listen("127.0.0.1", 0, r);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread serving([&, ctx = ctx] { EXPECT_FALSE((*server)->Serve(ctx).has_value()); });
  const int port = (*server)->port();

  std::string ok = Exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), ok.npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\n# HELP t_total T.\n# TYPE t_total counter\nt_total 5\n")) << ok;
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 "},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 "},
      {"GET /metrics HTTP/1.1\r\n" + std::string(20000, 'x'), ""},  // head too large: closed
  };
  for (const auto& c : cases) {
    std::string answer = Exchange(port, c.request);
    if (c.status.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(c.status)) << c.request.substr(0, 40) << answer;
    }
  }
  std::string head = Exchange(port, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ") && head.ends_with("\r\n\r\n")) << head;

  // A taken port is refused at once.
  auto again = Server::Listen("127.0.0.1", port, r);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << again.error().Message();

  // A client that connects and says nothing does not hold up the stop.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  cancel();
  serving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(idle);
}

}  // namespace
}  // namespace tarnhold::metrics
