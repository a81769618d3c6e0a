// Monitoring costs: the access-log scanner alone over generated combined
// lines; follow + parse + aggregate of a generated log from offset 0 to the
// last line counted (compare with `wc -l` on the file it writes, whose path
// is printed); one system-monitor sample and its encoding.
//   build/bench/monitoring_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "monitoring/access_log.h"
#include "monitoring/reader.h"
#include "monitoring/system_monitor.h"
#include "monitoring/traffic.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnhold;
using namespace tarnhold::monitoring;

std::string Ipv6(int n) {
  // The longest result is "2001:db8::" plus eight hex digits, so 32 bytes suffice; n = 255 gives
  // "2001:db8::ff".
  char buf[32];
  std::snprintf(buf, sizeof buf, "2001:db8::%x", n);
  return buf;
}

// A combined log of n lines with a fixed seed: long-tailed clients and
// paths, the usual method and status mix, half the HEAD/304 bytes as "-".
std::vector<std::string> Lines(size_t n) {
  // Seeding inside the function makes two calls with the same n return the same lines.
  std::mt19937_64 rng(20261215);
  // The parentheses mark the first two literals as one agent string, not two entries with a
  // missing comma.
  static const char* kAgents[] = {
      ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
       "Safari/537.36"),
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "curl/8.4.0",
      "Googlebot/2.1 (+http://www.google.com/bot.html)",
      "python-requests/2.31"};
  static const char* kMonths[] = {"Dec"};
  std::vector<std::string> out;
  out.reserve(n);
  // Small values are the likeliest, with means near 2000 and 3300, so a few clients and paths
  // recur often while a long tail appears rarely.
  std::geometric_distribution<int> zipf_ip(0.0005), zipf_path(0.0003);
  for (size_t i = 0; i < n; ++i) {
    // The modulo keeps ip below 50000, so IPv4 clients stay in 10.0.x.y: 1999 becomes 10.0.7.207.
    // About one line in fifty takes the IPv6 form instead.
    int ip = zipf_ip(rng) % 50000;
    std::string addr = rng() % 50 == 0
                           ? Ipv6(ip)
                           : "10." + std::to_string(ip / 65536 % 256) + "." +
                                 std::to_string(ip / 256 % 256) + "." + std::to_string(ip % 256);
    int r = rng() % 100;
    const char* method = r < 86   ? "GET"
                         : r < 95 ? "POST"
                         : r < 98 ? "HEAD"
                         : r < 99 ? "PUT"
                                  : "DELETE";
    int s = rng() % 100;
    // Cumulative bounds on 0 to 99 give 80% 200, 8% 301, 6% 404, 3% 304, 2% 500 and 1% 403.
    int status = s < 80 ? 200 : s < 88 ? 301 : s < 94 ? 404 : s < 97 ? 304 : s < 99 ? 500 : 403;
    std::string path = "/p/" + std::to_string(zipf_path(rng) % 60000);
    if (rng() % 4 == 0) path += "?q=" + std::to_string(rng() % 1000);
    // The last draw happens only for HEAD or 304, so changing this condition shifts all later
    // random values.
    bool dash = (std::string(method) == "HEAD" || status == 304) && rng() % 2 == 0;
    std::string bytes = dash ? "-" : std::to_string(rng() % 50000);
    // Spreads the lines evenly over three days in non-decreasing time order. Multiplying before
    // dividing keeps the precision: i = 10000 of n = 20000 gives 129600, printed as
    // 11/Dec/2026:12:00:00. As i < n, the day never passes 12.
    int sec = static_cast<int>(i * 259200 / n);
    char when[40];
    std::snprintf(when, sizeof when, "%02d/%s/2026:%02d:%02d:%02d +0000", 10 + sec / 86400,
                  kMonths[0], sec / 3600 % 24, sec / 60 % 60, sec % 60);
    out.push_back(addr + " - " + (rng() % 50 == 0 ? "user" : "-") + " [" + when + "] \"" + method +
                  " " + path + " HTTP/1.1\" " + std::to_string(status) + " " + bytes + " \"" +
                  (rng() % 10 < 4 ? "-" : "https://example.test/ref") + "\" \"" +
                  kAgents[rng() % std::size(kAgents)] + "\"");
  }
  return out;
}

void BM_ParseLine(benchmark::State& state) {
  // Built before the timed loop, so generation is not measured.
  auto lines = Lines(20000);
  size_t bytes = 0;
  // The extra byte stands for the newline that a log file would hold after each line.
  for (const auto& l : lines) bytes += l.size() + 1;
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(Nginx::ParseLine(l));
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ParseLine)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  fs::path log = fs::temp_directory_path() / "access_log_bench.log";
  {
    // The enclosing block closes the stream, flushing everything before the size is read below; a
    // smaller size would end the pipeline loop early.
    std::ofstream f(log, std::ios::trunc | std::ios::binary);
    for (const auto& l : Lines(n)) f << l << '\n';
  }
  int64_t size = static_cast<int64_t>(fs::file_size(log));
  for (auto _ : state) {
    fs::path st = fs::temp_directory_path() / "access_log_bench.state";
    // Without this, a position saved by the previous iteration could let the reader skip the log.
    // It must precede the construction of the reader.
    fs::remove(st);
    Reader reader(log.string(), st.string());
    EventQueue queue(10000);
    Aggregator agg;
    auto [ctx, cancel] = Context::Background().WithCancel();
    // The thread holds its own copy of ctx but uses reader and queue by reference, so it has to be
    // joined before this iteration's scope ends.
    std::thread t([&, ctx = ctx] { (void)reader.Start(ctx, queue, &Nginx::ParseLine); });
    while (true) {
      auto batch = queue.Pop(Context::Background());
      for (const auto& e : batch->events) agg.Record(e);
      // The position's offset is compared with the file size, so the loop ends after recording the
      // batch that reaches the end of the log.
      if (batch->position.offset >= size) break;
    }
    // The reader follows the file, so it is told to stop before the join waits for it.
    cancel();
    t.join();
    benchmark::DoNotOptimize(agg.Matrix());
  }
  // Each iteration handles all n lines, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(log.string());
}
BENCHMARK(BM_Pipeline)->Arg(500000)->Unit(benchmark::kMillisecond)->Iterations(3);

// CPU of one sample of every collector plus the document's encoding (the
// post itself is one loopback request on top).
void BM_SystemMonitorSample(benchmark::State& state) {
  // Constructed once outside the loop, which calls only collect and the encoder; nothing is posted
  // to the URL.
  SystemMonitor monitor("node", "http://127.0.0.1:9/", 60, "token", nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeSystemMetrics(monitor.collect()));
}
BENCHMARK(BM_SystemMonitorSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
