/*
 * Runs a Follower on a separate thread against real files in a temporary directory and checks
 * which lines, end offsets and errors reach its sink. A test changes the file while the follower
 * polls every 5 ms, then waits until the sink holds the expected number of entries. Both threads
 * use the sink, which therefore locks around its lists. The short sleeps let the follower meet an
 * intermediate state, such as a half-written line or a missing file; without them a test could
 * skip the very case it is about.
 */
#include "monitoring/follower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace tarnhold::monitoring {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records what the follower reports. An overlong line is stored as a marker in the same list as
// normal lines, so lines_ and ends_ stay in step and WaitLines counts both kinds. The getters
// return copies because the follower's thread may append at any moment.
class Collect final : public FollowerSink {
 public:
  void Line(std::string_view line, int64_t end, FileIdentity) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(line));
    ends_.push_back(end);
  }
  void TooLong(int64_t end, FileIdentity) override {
    std::lock_guard lock(mu_);
    lines_.push_back("<too long>");
    ends_.push_back(end);
  }
  void Error(const std::string& text) override {
    std::lock_guard lock(mu_);
    errors_.push_back(text);
  }
  Status Caught() override { return Ok(); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<int64_t> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // Gives up after 400 rounds of 5 ms, about two seconds, so a lost line fails the test and does
  // not hang it. It locks through lines(), hence must not be called with mu_ held.
  bool WaitLines(size_t n) {
    for (int i = 0; i < 400; ++i) {
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<int64_t> ends_;
  std::vector<std::string> errors_;
};

void Append(const fs::path& p, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file on
  // return. Append mode also creates a missing file.
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

FileIdentity IdOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Device and inode together identify a file whatever its name, so the pair survives a rename.
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all clears what an earlier process
    // with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("follower-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "access.log";
  }
  void TearDown() override {
    // The thread has to end before the directory goes and before the members it uses are
    // destroyed.
    Stop();
    fs::remove_all(dir_);
  }
  void Run(StartPosition start = {}, size_t max_line = 1 << 20) {
    FollowerOptions o;
    o.poll = 5ms;
    o.quiet = 150ms;
    o.max_line = max_line;
    follower_ = std::make_unique<Follower>(log_.string(), start, o);
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    // The context is copied into the lambda since this function returns while the thread is still
    // running. The sink and the follower are members, reached through this.
    thread_ = std::thread([this, ctx = ctx] { (void)follower_->Run(ctx, sink_); });
  }
  void Stop() {
    // Both checks let Stop work when Run was never called, as in the test with its own followers.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  fs::path dir_, log_;
  Collect sink_;
  std::unique_ptr<Follower> follower_;
  std::function<void()> cancel_;
  std::thread thread_;
};

TEST_F(FollowerTest, PartialLinesWaitForTheirEnd) {
  Append(log_, "a\nb");
  Run();
  ASSERT_TRUE(sink_.WaitLines(1));
  // Several polls pass here, enough for a wrongly delivered "b" to show up.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sink_.lines(), std::vector<std::string>{"a"});
  Append(log_, "c\n");
  ASSERT_TRUE(sink_.WaitLines(2));
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"a", "bc"}));
  // An end offset lies just past the newline: "a\n" ends at 2 and "bc\n" at 5.
  EXPECT_EQ(sink_.ends(), (std::vector<int64_t>{2, 5}));
}

TEST_F(FollowerTest, RenamedFileIsReadUntilQuietThenTheNewOne) {
  Append(log_, "1\n");
  Run();
  ASSERT_TRUE(sink_.WaitLines(1));
  fs::rename(log_, dir_ / "access.log.1");
  Append(log_, "new\n");
  Append(dir_ / "access.log.1", "late\n");  // nginx writes here until it reopens
  ASSERT_TRUE(sink_.WaitLines(3));
  // "late" comes before "new" although it was written after it: the old file is finished first,
  // and only after 150 ms without new data does the follower move on.
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"1", "late", "new"}));
  EXPECT_EQ(sink_.ends().back(), 4);  // offsets of the new file
}

TEST_F(FollowerTest, TruncationAndRecreationStartOver) {
  Append(log_, "aaaa\nbbbb\n");
  Run();
  ASSERT_TRUE(sink_.WaitLines(2));
  fs::resize_file(log_, 0);  // copytruncate
  std::this_thread::sleep_for(30ms);
  Append(log_, "c\n");
  ASSERT_TRUE(sink_.WaitLines(3));
  EXPECT_EQ(sink_.lines().back(), "c");
  // Offset 2 rather than 12 shows that counting restarted with the truncated file.
  EXPECT_EQ(sink_.ends().back(), 2);

  fs::remove(log_);
  std::this_thread::sleep_for(30ms);
  Append(log_, "d\n");
  ASSERT_TRUE(sink_.WaitLines(4));
  EXPECT_EQ(sink_.lines().back(), "d");
}

TEST_F(FollowerTest, MissingOrFifoPathIsRetriedAndReportedOnce) {
  // A plain open of a FIFO for reading blocks until a writer appears, which would hang the
  // follower and then the join in Stop.
  ASSERT_EQ(::mkfifo(log_.c_str(), 0644), 0);
  Run();
  std::this_thread::sleep_for(60ms);
  auto errors = sink_.errors();
  // About a dozen polls have failed by now, yet the same problem is reported once. Removing the
  // FIFO changes the cause, which brings the second error below.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("not a regular file"), std::string::npos);
  fs::remove(log_);
  std::this_thread::sleep_for(30ms);
  Append(log_, "x\n");
  ASSERT_TRUE(sink_.WaitLines(1));
  errors = sink_.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("No such file or directory"), std::string::npos);
}

TEST_F(FollowerTest, OverlongLineIsDroppedWhole) {
  Run({}, 16);
  Append(log_, std::string(40, 'x'));
  std::this_thread::sleep_for(30ms);
  Append(log_, std::string(40, 'y') + "\nok\n" + std::string(17, 'z') + "\n");
  ASSERT_TRUE(sink_.WaitLines(3));
  EXPECT_EQ(sink_.lines(), (std::vector<std::string>{"<too long>", "ok", "<too long>"}));
  // With a limit of 16, the 40 x and 40 y form one line ending at 81 although they arrive in two
  // pieces; the rest of a dropped line must not count as a new one. "ok" ends at 84, and 17 z, one
  // over the limit, end at 102.
  EXPECT_EQ(sink_.ends(), (std::vector<int64_t>{81, 84, 102}));
}

TEST_F(FollowerTest, ResumesOnlyOnTheSameFileLongEnough) {
  Append(log_, "one\ntwo\n");
  FileIdentity id = IdOf(log_);
  struct Case {
    StartPosition start;
    std::string first;
  };
  // The file has 8 bytes and "two" starts at offset 4. Offset 9 is one past the end, and a
  // different inode voids the offset even though the length would allow it.
  const Case cases[] = {
      {{4, id}, "two"},
      {{4, std::nullopt}, "two"},                      // offset alone: length check only
      {{4, FileIdentity{id.dev, id.ino + 1}}, "one"},  // another file
      {{9, id}, "one"},                                // shorter than the offset
      {{-3, std::nullopt}, "one"},
  };
  for (const auto& c : cases) {
    Collect sink;
    FollowerOptions o;
    o.poll = 5ms;
    Follower f(log_.string(), c.start, o);
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread t([&, ctx = ctx] { (void)f.Run(ctx, sink); });
    EXPECT_TRUE(sink.WaitLines(1));
    cancel();
    // Joined before the checks go on, because the thread holds references to this iteration's
    // follower and sink.
    t.join();
    EXPECT_EQ(sink.lines().at(0), c.first) << c.start.offset;
  }
}

}  // namespace
}  // namespace tarnhold::monitoring
