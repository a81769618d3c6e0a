/*
 * Checks how requests become exported traffic figures: number formatting, the Aggregator's time
 * windows, and the document and its delivery. Record adds events to the current window and the
 * running totals, Matrix turns them into four metrics, EncodeTrafficExport writes those as JSON,
 * and exportMetrics posts them. Matrix is not a pure read: it also sets the baseline for the next
 * traffic change, so an additional call alters later results. Time comes from a clock the tests
 * move by hand, which makes window changes exact without waiting.
 */
#include "monitoring/traffic.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_receiver.h"

namespace tarnhold::monitoring {
namespace {

using namespace std::chrono_literals;
using testing::HttpReceiver;

TEST(TrafficFormatting, ChangeCountsAndBytes) {
  struct ChangeCase {
    double current, previous, value;
    std::string type;
  };
  // The value is the size of the change in percent of the previous figure, rounded to one decimal,
  // and the direction is only in the type: from 150 to 100 is 50 / 150 = 33.3, "decrease". A
  // previous 0 gives 0 and avoids the division. No change counts as "increase".
  const ChangeCase changes[] = {{150, 100, 50, "increase"}, {100, 150, 33.3, "decrease"},
                                {5, 0, 0, "increase"},      {100, 100, 0, "increase"},
                                {1, 3, 66.7, "decrease"},   {2000, 7, 28471.4, "increase"}};
  for (const auto& c : changes) {
    Change got = calcChange(c.current, c.previous);
    EXPECT_DOUBLE_EQ(got.value, c.value) << c.current << " vs " << c.previous;
    EXPECT_EQ(got.type, c.type) << c.current << " vs " << c.previous;
  }
  // The unit is chosen before rounding, so 999999 stays in K and shows as 1000.00K rather than
  // 1.00M.
  const std::pair<int64_t, std::string> counts[] = {
      {0, "0"},           {999, "999"},      {1000, "1.00K"}, {1500, "1.50K"}, {999999, "1000.00K"},
      {1000000, "1.00M"}, {2500000, "2.50M"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(humanCount(n), want) << n;
  // Steps of 1024. INT64_MAX is one byte short of 8 * 2^60 and rounds to 8.00 EB.
  const std::pair<int64_t, std::string> bytes[] = {{0, "0 B"},           {1023, "1023 B"},
                                                   {1024, "1.00 KB"},    {1536, "1.50 KB"},
                                                   {1048576, "1.00 MB"}, {INT64_MAX, "8.00 EB"}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(humanBytes(n), want) << n;
}

// The function returned by fn points back at this object, so the clock must outlive the Aggregator
// and must not be moved. The tests declare it first for that reason, and a change to now takes
// effect at the next reading.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Aggregator::Clock fn() {
    return [this] { return now; };
  }
};

Event Hit(std::string ip, int status, int64_t bytes = 100) {
  Event e;
  e.RemoteAddr = std::move(ip);
  e.StatusCode = status;
  e.BytesSent = bytes;
  return e;
}

// An unknown id gives a default Metric and no error, so a caller should compare something that a
// default would not satisfy.
Metric ById(const std::vector<Metric>& ms, std::string_view id) {
  for (const auto& m : ms) {
    if (m.id == id) return m;
  }
  return {};
}

TEST(Aggregator, EmptyBeforeAnyRequest) {
  FakeClock clock;
  Aggregator agg(clock.fn());
  auto ms = agg.Matrix();
  ASSERT_EQ(ms.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& m : ms) {
    ids.push_back(m.id);
    // The sparkline is never empty: the current window is shown even when it holds nothing.
    EXPECT_EQ(m.sparkline, std::vector<int64_t>{0}) << m.id;
    EXPECT_EQ(m.status, "good");
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"traffic", "bandwidth", "error_rate", "unique_visitors"}));
  EXPECT_EQ(ms[0].change->type, "increase");
  EXPECT_EQ(ms[0].change->value, 0);
  // The error rate carries no change at all, unlike traffic, which reports 0.
  EXPECT_FALSE(ms[2].change.has_value());
}

TEST(Aggregator, ErrorRateThresholdsAndStatusClasses) {
  struct Case {
    int errors;
    double value;
    std::string display, status;
  };
  // With 200 requests each error weighs half a percent. 0.5% is still good, 1.5% a warning and 5%
  // critical.
  for (const auto& c : std::vector<Case>{{0, 0, "0.00%", "good"},
                                         {1, 0.5, "0.50%", "good"},
                                         {3, 1.5, "1.50%", "warning"},
                                         {10, 5, "5.00%", "critical"}}) {
    FakeClock clock;
    Aggregator agg(clock.fn());
    for (int i = 0; i < 200; ++i) agg.Record(Hit("a", i < c.errors ? 500 : 200));
    Metric rate = ById(agg.Matrix(), "error_rate");
    EXPECT_DOUBLE_EQ(rate.value, c.value);
    EXPECT_EQ(rate.displayValue, c.display);
    EXPECT_EQ(rate.status, c.status);
  }
  // Informational statuses are requests but neither successes nor errors.
  FakeClock clock;
  Aggregator agg(clock.fn());
  agg.Record(Hit("a", 101));
  agg.Record(Hit("a", 404));
  Metric rate = ById(agg.Matrix(), "error_rate");
  // The 101 counts among the requests, so one error in two makes 50%. The 404 shows that client
  // errors are errors too.
  EXPECT_DOUBLE_EQ(rate.value, 50);
  // The sparkline holds the number of errors per window, not the rate.
  EXPECT_EQ(rate.sparkline, std::vector<int64_t>{1});
}

TEST(Aggregator, WindowsRotateOnArrivalAndKeepSeven) {
  FakeClock clock;
  Aggregator agg(clock.fn());
  agg.Record(Hit("a", 200, 10));
  agg.Record(Hit("b", 200, 10));
  clock.now += 1h;  // an idle hour rotates once, on the next request
  agg.Record(Hit("a", 200, 5));
  auto ms = agg.Matrix();
  // The idle hour leaves no run of zeros: rotation happens once, when the next request is
  // recorded, and closes the window with 2.
  EXPECT_EQ(ById(ms, "traffic").sparkline, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(ById(ms, "bandwidth").sparkline, (std::vector<int64_t>{20, 5}));
  EXPECT_EQ(ById(ms, "unique_visitors").sparkline, (std::vector<int64_t>{2, 1}));
  // Visitors are counted for the current window only, here "a", although two addresses were seen
  // in all. Bandwidth below spans both windows: 20 + 5.
  EXPECT_EQ(ById(ms, "unique_visitors").value, 1);
  EXPECT_EQ(ById(ms, "bandwidth").displayValue, "25 B");

  for (int i = 0; i < 10; ++i) {
    // Long enough to end a window, so each round opens a new one and round i puts i + 1 requests
    // into it.
    clock.now += 61s;
    for (int k = 0; k <= i; ++k) agg.Record(Hit("x", 200));
  }
  auto spark = ById(agg.Matrix(), "traffic").sparkline;
  // Seven stored windows; the current one (10 requests) is not shown.
  EXPECT_EQ(spark, (std::vector<int64_t>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(Aggregator, TrafficChangeIsTheGrowthSinceTheLastExport) {
  FakeClock clock;
  Aggregator agg(clock.fn());
  for (int i = 0; i < 100; ++i) agg.Record(Hit("a", 200));
  (void)agg.Matrix();
  for (int i = 0; i < 50; ++i) agg.Record(Hit("a", 200));
  Metric t = ById(agg.Matrix(), "traffic");
  EXPECT_EQ(t.value, 150);
  // The Matrix call after the first 100 requests set this baseline; without it there would be no
  // growth from 100 to 150 to report.
  EXPECT_EQ(t.previousValue, 100);
  EXPECT_DOUBLE_EQ(t.change->value, 50);
  EXPECT_EQ(t.change->type, "increase");
  EXPECT_EQ(t.displayValue, "150");
  // Byte sums saturate instead of wrapping.
  agg.Record(Hit("a", 200, INT64_MAX));
  agg.Record(Hit("a", 200, INT64_MAX));
  // The metric is a double, which cannot hold INT64_MAX exactly, so the expected value goes
  // through the same conversion.
  EXPECT_EQ(ById(agg.Matrix(), "bandwidth").value, static_cast<double>(INT64_MAX));
}

TEST(TrafficExport, DocumentShapeAndRejection) {
  FakeClock clock;
  Aggregator agg(clock.fn());
  agg.Record(Hit("a", 200, 1536));
  std::string text = EncodeTrafficExport("node-1", agg.Matrix());
  auto doc = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(doc.begin().key(), "node_id");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["metrics"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "value", "unit", "displayValue",
                                            "change", "previousValue", "sparkline", "status"}));
  // Checked in the raw text to pin the number's form, 1536 and not 1536.0, which a parsed
  // comparison would not notice.
  EXPECT_NE(text.find(R"("value":1536,"unit":"bytes","displayValue":"1.50 KB")"), std::string::npos)
      << text;
  // The key is left out entirely rather than written as null.
  EXPECT_FALSE(doc["metrics"][2].contains("change"));

  HttpReceiver receiver;
  // exportMetrics is called directly and the worker is never started, so neither path has to
  // exist.
  NginxTraffic worker("node-1", receiver.Url("/traffic"), "tok", 1, "/nonexistent/log",
                      "/nonexistent/state");
  EXPECT_TRUE(worker.exportMetrics(Context::Background()).has_value());
  receiver.Respond(503);
  EXPECT_EQ(worker.exportMetrics(Context::Background()).error().Message(),
            "server rejected metrics: status 503");
  receiver.RespondOnce(302, {{"Location", "/elsewhere"}});
  EXPECT_EQ(worker.exportMetrics(Context::Background()).error().Message(),
            "server rejected metrics: status 302");
  auto got = receiver.Requests();
  // One request per call: a followed redirect would have added a fourth, to /elsewhere.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].target, "/traffic");
}

}  // namespace
}  // namespace tarnhold::monitoring
