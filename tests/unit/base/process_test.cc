#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnhold {
namespace {

using namespace std::chrono_literals;

ProcessOptions Opts(std::vector<std::string> argv, std::optional<std::string> in = std::nullopt,
                    bool merge = false) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.stdin_data = std::move(in);
  o.merge_output = merge;
  return o;
}

TEST(ProcessRunner, CapturesOutputStatusAndStdin) {
  auto ctx = Context::Background();
  auto r = RunProcess(ctx, Opts({"sh", "-c", "cat; echo err >&2; exit 5"}, "in\n"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "in\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_EQ(r->Describe(), "exit status 5");

  auto merged = RunProcess(ctx, Opts({"sh", "-c", "echo a; echo b >&2"}, std::nullopt, true));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->out, "a\nb\n");
  EXPECT_TRUE(merged->Success());
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunProcess(Context::Background(), Opts({"printf", "%s|", "$(id)", "a b", ";x"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$(id)|a b|;x|");
}

TEST(ProcessRunner, LargeStdinAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = RunProcess(Context::Background(), Opts({"cat"}, big));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(ProcessRunner, MissingProgramAndSignals) {
  auto missing = RunProcess(Context::Background(), Opts({"/nonexistent/prog"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Code::kNotFound)) << missing.error().Message();

  auto sig = RunProcess(Context::Background(), Opts({"sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->signal, SIGTERM);
  EXPECT_FALSE(sig->Success());
}

TEST(ProcessRunner, DeadlineKillsTheProcessGroup) {
  auto ctx = Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open; only a group kill ends the wait.
  auto r = RunProcess(ctx, Opts({"sh", "-c", "sleep 30 & sleep 30"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tarnhold
