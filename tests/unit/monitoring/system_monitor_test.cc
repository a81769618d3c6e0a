/*
 * Checks the system metrics from three sides: the JSON document built from a fixed sample, the
 * HTTP exchange that carries it, and a real collection on the host. EncodeSystemMetrics is tested
 * alone first, so the sending test can compare the received body with its output byte for byte.
 * The receiver is scripted with statuses and redirects, and sendMetrics must turn each of them
 * into success or a certain message. The tests call collect and sendMetrics directly and do not
 * start a periodic loop.
 */
#include "monitoring/system_monitor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_receiver.h"

namespace tarnhold::monitoring {
namespace {

using testing::HttpReceiver;
using Json = nlohmann::ordered_json;

// Keeps the document's own order, because Json is ordered_json; the default nlohmann::json sorts
// its keys and would make the order checks meaningless.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

SystemMetrics Sample() {
  SystemMetrics m;
  m.NodeID = "node-1";
  // The 250 ms are there to exercise the fraction of the timestamp.
  m.Timestamp = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(11) +
                std::chrono::milliseconds(250);
  m.Uptime = {93784, "1d 2h 3m", 1700000000};
  m.CPU.UsagePercent = 12.5;
  m.CPU.Cores = m.CPU.Threads = 4;
  m.CPU.Model = "Test CPU";
  // The largest uint64_t. A double cannot hold it, so any detour through floating point would
  // change the digits.
  m.Memory.TotalBytes = 18446744073709551615ull;  // byte counts stay exact integers
  m.Memory.UsagePercent = 50;
  m.Disk.TotalBytes = 100;
  m.Load = {0.5, 1, 1.25};
  return m;
}

TEST(SystemMetricsDocument, KeyOrderAndOmittedKeys) {
  SystemMetrics m = Sample();
  std::string text = EncodeSystemMetrics(m);
  Json doc = Json::parse(text);
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"node_id", "timestamp", "uptime", "cpu", "memory",
                                                 "disk", "load_average"}));
  // Trailing zeros of the fraction are dropped: 250 ms is written as .25.
  EXPECT_EQ(doc["timestamp"], "2026-12-15T11:00:00.25Z");
  // temperature_c is absent because the sample sets no temperature; the same goes for the two swap
  // keys under memory. They appear once the values are set further down.
  EXPECT_EQ(Keys(doc["cpu"]), (std::vector<std::string>{"usage_percent", "cores", "threads",
                                                        "model", "frequency_mhz"}));
  EXPECT_EQ(Keys(doc["memory"]),
            (std::vector<std::string>{"total_bytes", "used_bytes", "free_bytes", "cached_bytes",
                                      "buffers_bytes", "usage_percent"}));
  EXPECT_NE(text.find("\"total_bytes\":18446744073709551615"), std::string::npos) << text;
  // Searched in the raw text because 50 and 50.0 compare equal after parsing. The closing brace
  // ties the match to the end of an object, here memory.
  EXPECT_NE(text.find("\"usage_percent\":50}"), std::string::npos) << text;  // no "50.0"
  // Without mounts the key is still present, as null and not as an empty array.
  EXPECT_TRUE(doc["disk"]["mounts"].is_null());
  EXPECT_EQ(text.find('\n'), std::string::npos);

  m.CPU.TemperatureC = 45;
  m.Memory.SwapTotalBytes = 64;
  m.Memory.SwapUsedBytes = 16;
  m.Disk.Mounts = {{"root", "/dev/sda1", 100, 40, 60, "ext4", 40}};
  doc = Json::parse(EncodeSystemMetrics(m));
  EXPECT_EQ(doc["cpu"]["temperature_c"], 45);
  EXPECT_EQ(doc["memory"]["swap_used_bytes"], 16);
  EXPECT_EQ(Keys(doc["disk"]["mounts"][0]),
            (std::vector<std::string>{"name", "label", "total_bytes", "used_bytes", "free_bytes",
                                      "type", "usage_percent"}));
  // "name" carries the device, while the mount's label "root" goes under "label"; the two are
  // easily swapped.
  EXPECT_EQ(doc["disk"]["mounts"][0]["name"], "/dev/sda1");
}

TEST(SystemMonitor, PostsTheCommonFormAndReadsTheStatusAlone) {
  HttpReceiver receiver;
  SystemMonitor monitor("node-1", receiver.Url("/api/metrics"), 1, "s3cret", nullptr);
  SystemMetrics m = Sample();
  ASSERT_TRUE(monitor.sendMetrics(m).has_value());
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/metrics");
  EXPECT_EQ(got[0].body, EncodeSystemMetrics(m));
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& h : got[0].headers) {
    // Other headers, such as Host or the content length, depend on the port and the HTTP library,
    // so they are left out of the comparison.
    if (h.first == "Content-Type" || h.first.starts_with("X-")) mine.push_back(h);
  }
  EXPECT_EQ(mine,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                              {"X-Agent-Token", "s3cret"},
                                                              {"X-Node-Id", "node-1"}}));

  struct Case {
    int status;
    std::string error;  // empty: success
  };
  // Of these only 204 is a success. 304 and 302 are errors like 401 and 500, and the response body
  // never shows up in the message.
  const Case cases[] = {{204, ""},
                        {304, "API returned status 304"},
                        {401, "API returned status 401"},
                        {500, "API returned status 500"},
                        {302, "API returned status 302"}};
  for (const auto& c : cases) {
    receiver.Respond(c.status, "ignored body");
    auto st = monitor.sendMetrics(m);
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.error) << c.status;
  }

  SystemMonitor down("node-1",
                     "http://user:pw@127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x", 1,
                     "s3cret", nullptr);
  auto st = down.sendMetrics(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("HTTP error: ")) << st.error().Message();
  // The error may describe the failed connection but must not repeat the password from the URL.
  EXPECT_EQ(st.error().Message().find("pw"), std::string::npos);
}

TEST(SystemMonitor, FollowsOnlySameOriginPreservingRedirects) {
  HttpReceiver receiver, elsewhere;
  SystemMonitor monitor("n", receiver.Url("/a"), 1, "t", nullptr);
  // 307 and 308 oblige the client to repeat the method and body, so a POST can follow them. The
  // chain goes from /a through a relative Location to /b, then through an absolute one on the same
  // origin to /c, which makes three requests.
  receiver.RespondOnce(307, {{"Location", "/b"}});
  receiver.RespondOnce(308, {{"Location", receiver.Url("/c")}});
  ASSERT_TRUE(monitor.sendMetrics(Sample()).has_value());
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, got[0].body);
  }
  EXPECT_EQ(got[2].target, "/c");

  // Another port is another origin: the token never goes there.
  receiver.RespondOnce(307, {{"Location", elsewhere.Url("/x")}});
  EXPECT_EQ(monitor.sendMetrics(Sample()).error().Message(), "API returned status 307");
  // Same origin this time, but clients may turn a POST into a GET after a 301, so it is reported
  // and not followed.
  receiver.RespondOnce(301, {{"Location", "/b"}});
  EXPECT_EQ(monitor.sendMetrics(Sample()).error().Message(), "API returned status 301");
  EXPECT_TRUE(elsewhere.Requests().empty());
  // Three from the chain and one for each refused redirect: neither led to a further request.
  EXPECT_EQ(receiver.Requests().size(), 5u);
}

TEST(SystemMonitor, CollectsThisHost) {
  SystemMonitor monitor("n", "http://127.0.0.1:1/", 1, "t", nullptr);
  SystemMetrics m = monitor.collect();
  EXPECT_GT(m.CPU.Cores, 0);
  // One count is reported for both fields, with no distinction between physical cores and hardware
  // threads.
  EXPECT_EQ(m.CPU.Threads, m.CPU.Cores);
  EXPECT_GT(m.Memory.TotalBytes, 0u);
  // Free has to be everything that used leaves over. The kernel's MemFree excludes the page cache,
  // so with it the sum would fall short.
  EXPECT_EQ(m.Memory.TotalBytes, m.Memory.UsedBytes + m.Memory.FreeBytes);
  EXPECT_GT(m.Uptime.UptimeSeconds, 0u);
  EXPECT_EQ(m.Disk.FreeBytes, m.Disk.TotalBytes - m.Disk.UsedBytes);
}

}  // namespace
}  // namespace tarnhold::monitoring
