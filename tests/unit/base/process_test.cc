#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnhold {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, CapturesOutputStatusAndStdin) {
  auto ctx = Context::Background();
  auto r = RunProcess(ctx, {.argv = {"sh", "-c", "cat; echo err >&2; exit 5"}, .stdin_data = "in\n"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "in\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_EQ(r->Describe(), "exit status 5");

  auto merged = RunProcess(ctx, {.argv = {"sh", "-c", "echo a; echo b >&2"}, .merge_output = true});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->out, "a\nb\n");
  EXPECT_TRUE(merged->Success());
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunProcess(Context::Background(), {.argv = {"printf", "%s|", "$(id)", "a b", ";x"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$(id)|a b|;x|");
}

TEST(ProcessRunner, LargeStdinAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = RunProcess(Context::Background(), {.argv = {"cat"}, .stdin_data = big});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(ProcessRunner, MissingProgramAndSignals) {
  auto missing = RunProcess(Context::Background(), {.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Code::kNotFound)) << missing.error().Message();

  auto sig = RunProcess(Context::Background(), {.argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->signal, SIGTERM);
  EXPECT_FALSE(sig->Success());
}

TEST(ProcessRunner, DeadlineKillsTheProcessGroup) {
  auto ctx = Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open; only a group kill ends the wait.
  auto r = RunProcess(ctx, {.argv = {"sh", "-c", "sleep 30 & sleep 30"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tarnhold
