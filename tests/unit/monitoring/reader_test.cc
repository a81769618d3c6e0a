/*
 * Runs the whole traffic worker on a log file, with a test HTTP receiver taking the exports, and
 * checks the exported request count and the saved position. RunWorker starts the worker on a
 * thread, lets a callback pass the time, cancels, and returns the bodies received. The log and the
 * state file belong to the fixture, so a second RunWorker in the same test acts as a restart that
 * resumes from the saved state. The export interval is an hour, which leaves the export made on
 * stopping as the one to examine.
 */
#include "monitoring/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.h"
#include "monitoring/traffic.h"
#include "support/http_receiver.h"

namespace tarnhold::monitoring {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HttpReceiver;

// The newline is part of the result, so appended lines are complete. Addresses repeat every seven
// lines.
std::string LogLine(int i, int status = 200) {
  return "10.0.0." + std::to_string(i % 7) + " - - [15/Dec/2026:11:20:03 +0000] \"GET /p" +
         std::to_string(i) + " HTTP/1.1\" " + std::to_string(status) + " 100 \"-\" \"ua\"\n";
}

void Append(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

class TrafficPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("traffic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "access.log";
    // The "state" directory is not created here: the worker has to create it when it saves.
    state_ = dir_ / "state" / "nginx.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  FollowerOptions Fast() {
    FollowerOptions o;
    o.poll = 5ms;
    o.quiet = 100ms;
    return o;
  }

  // Runs a worker until `until` holds, stops it and returns the requests'
  // parsed bodies (the last one is the final export).
  std::vector<nlohmann::json> RunWorker(const std::function<void()>& meanwhile) {
    // Declared before the worker so that it outlives it; the final export is sent during the stop.
    HttpReceiver receiver;
    NginxTraffic worker("node-1", receiver.Url("/t"), "tok", 3600, log_.string(), state_.string(),
                        nullptr, Fast());
    auto [ctx, cancel] = Context::Background().WithCancel();
    Status result;
    std::thread t([&, ctx = ctx] { result = worker.Start(ctx); });
    meanwhile();
    cancel();
    t.join();
    // Read only after the join, as the worker's thread writes it. Being cancelled counts as
    // success.
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    std::vector<nlohmann::json> bodies;
    for (const auto& r : receiver.Requests()) bodies.push_back(nlohmann::json::parse(r.body));
    return bodies;
  }

  // The first metric is the traffic count, which covers all requests since that worker started.
  static int64_t Total(const nlohmann::json& body) { return body["metrics"][0]["value"]; }

  fs::path dir_, log_, state_;
};

TEST_F(TrafficPipeline, ACleanStopCountsEverythingQueuedAndARestartNeitherRecountsNorSkips) {
  std::string text;
  // Every tenth request is a 500 and still belongs to the total.
  for (int i = 0; i < 25000; ++i) text += LogLine(i, i % 10 == 0 ? 500 : 200);
  text += "garbage line\n";
  // The first 20 bytes of a line, without a newline, as if the server were in the middle of
  // writing.
  text += LogLine(0).substr(0, 20);  // a partial last line
  Append(log_, text);

  // Long enough for the follower to read it all, also in the sanitizer build.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kReadAll = 3000ms;
#else
  constexpr auto kReadAll = 600ms;
#endif
  auto first = RunWorker([&] { std::this_thread::sleep_for(kReadAll); });
  ASSERT_EQ(first.size(), 1u);  // the interval is an hour: only the final export
  EXPECT_EQ(Total(first[0]), 25000);

  auto state = nlohmann::json::parse(*ReadFile(state_.string()));
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  // The garbage line lies inside the offset: a line that fails to parse is consumed, or it would
  // be read again at each start.
  EXPECT_EQ(state["offset"], static_cast<int64_t>(text.size() - 20));  // partial line outside
  EXPECT_EQ(state["ino"], static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(state["dev"], static_cast<uint64_t>(st.st_dev));

  // Written while stopped: the partial line's end and two more lines.
  Append(log_, LogLine(0).substr(20) + LogLine(1));
  auto second = RunWorker([] { std::this_thread::sleep_for(200ms); });
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Total(second[0]), 2);
}

TEST_F(TrafficPipeline, RotationWhileStoppedReadsTheNewFileFromItsStart) {
  Append(log_, LogLine(1) + LogLine(2));
  (void)RunWorker([] { std::this_thread::sleep_for(150ms); });
  // A new file longer than the saved offset: by length alone it would be
  // read from its middle.
  fs::rename(log_, dir_ / "access.log.1");
  for (int i = 0; i < 5; ++i) Append(log_, LogLine(i));
  auto after = RunWorker([] { std::this_thread::sleep_for(150ms); });
  // The lines all have the same length and the saved offset covers two of them, so resuming by
  // offset alone would count 3.
  EXPECT_EQ(Total(after.back()), 5);
}

TEST_F(TrafficPipeline, StateFileProblemsStartFromTheBeginning) {
  Append(log_, LogLine(1) + LogLine(2) + LogLine(3));
  struct Case {
    std::string content;
    bool warns;
  };
  // The first three are valid documents whose offset is zero or unusable, which is no reason to
  // warn. The others are broken JSON, an offset of the wrong type or range, a document that is no
  // object, and a device without its inode.
  const Case cases[] = {
      {"{\"offset\":0}", false},
      {"{\"offset\":-40}", false},
      {"{\"offset\":99999999}", false},
      {"{not json", true},
      {"{\"offset\":\"12\"}", true},
      {"{\"offset\":1e40}", true},
      {"[1]", true},
      {"{\"offset\":5,\"dev\":1}", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(state_.parent_path());
    // Written anew for each case because the previous worker saved its own state on stopping.
    std::ofstream(state_, std::ios::trunc) << c.content;
    Reader reader(log_.string(), state_.string());
    // warns corresponds to an error from loadState. The worker loads the same content itself below
    // and must carry on regardless, counting all three lines.
    auto st = reader.loadState();
    EXPECT_EQ(st.has_value(), !c.warns) << c.content;
    auto bodies = RunWorker([] { std::this_thread::sleep_for(120ms); });
    EXPECT_EQ(Total(bodies.back()), 3) << c.content;
  }
  fs::remove(state_);
  Reader reader(log_.string(), state_.string());
  EXPECT_TRUE(reader.loadState().has_value());  // missing: silently from 0
}

}  // namespace
}  // namespace tarnhold::monitoring
