#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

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
  auto r = ProcessRunner().Run(ctx, Opts({"sh", "-c", "cat; echo err >&2; exit 5"}, "in\n"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "in\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 5);
  EXPECT_EQ(r->Describe(), "exit status 5");

  auto merged =
      ProcessRunner().Run(ctx, Opts({"sh", "-c", "echo a; echo b >&2"}, std::nullopt, true));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->out, "a\nb\n");
  EXPECT_TRUE(merged->Success());
}

TEST(ProcessRunner, ArgumentsAreNotInterpretedByAShell) {
  auto r =
      ProcessRunner().Run(Context::Background(), Opts({"printf", "%s|", "$(id)", "a b", ";x"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "$(id)|a b|;x|");
}

TEST(ProcessRunner, LargeStdinAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = ProcessRunner().Run(Context::Background(), Opts({"cat"}, big));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(ProcessRunner, MissingProgramAndSignals) {
  auto missing = ProcessRunner().Run(Context::Background(), Opts({"/nonexistent/prog"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Code::kNotFound)) << missing.error().Message();

  auto sig = ProcessRunner().Run(Context::Background(), Opts({"sh", "-c", "kill -TERM $$"}));
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->signal, SIGTERM);
  EXPECT_FALSE(sig->Success());
}

TEST(ProcessRunner, DeadlineKillsTheProcessGroup) {
  auto ctx = Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipe open; only a group kill ends the wait.
  auto r = ProcessRunner().Run(ctx, Opts({"sh", "-c", "sleep 30 & sleep 30"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Code::kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Splits /proc/<pid>/environ text into its "KEY=VALUE" entries.
std::vector<std::string> EnvEntries(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
    out.push_back(raw.substr(start, nul - start));
  }
  return out;
}

TEST(ProcessRunner, ChildGetsACleanEnvironment) {
  // The configuration file's secrets sit in the agent's environment.
  ::setenv("DATABASE_URL", "postgres://agent:s3cret@db/panel", 1);
  ::setenv("AGENT_TOKEN", "tok-123", 1);
  ::setenv("REDIS_PASSWORD", "redispw", 1);
  const char* old_lang = std::getenv("LANG");
  std::string saved_lang = old_lang ? old_lang : "";
  ::setenv("LANG", "C.UTF-8", 1);
  auto o = Opts({"cat", "/proc/self/environ"});
  o.extra_env = {"LEGO_CA_CERTIFICATES=/tmp/ca.pem", "HOME=/home/u"};
  auto r = ProcessRunner().Run(Context::Background(), o);
  for (const char* k : {"DATABASE_URL", "AGENT_TOKEN", "REDIS_PASSWORD"}) ::unsetenv(k);
  if (old_lang) {
    ::setenv("LANG", saved_lang.c_str(), 1);
  } else {
    ::unsetenv("LANG");
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  std::vector<std::string> want = {std::string("PATH=") + std::getenv("PATH"), "LANG=C.UTF-8",
                                   "LEGO_CA_CERTIFICATES=/tmp/ca.pem", "HOME=/home/u"};
  EXPECT_EQ(EnvEntries(r->out), want);
  for (const char* secret : {"s3cret", "tok-123", "redispw"}) {
    EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
  }
}

TEST(ProcessRunner, OnLineSeesEachLineInOrderAndTextIsStillCaptured) {
  struct Case {
    const char* script;
    bool merge;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"printf 'one\\ntwo\\n\\nlast-without-newline'",
       false,
       {"one", "two", "", "last-without-newline"}},
      // Output written in pieces still forms whole lines.
      {"printf 'ab'; sleep 0.05; printf 'c\\nd'; sleep 0.05; printf 'e\\n'", false, {"abc", "de"}},
      // stderr only reaches the callback when merged.
      {"echo out; echo err >&2; echo out2", false, {"out", "out2"}},
      {"echo out; sleep 0.05; echo err >&2; sleep 0.05; echo out2", true, {"out", "err", "out2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto o = Opts({"sh", "-c", c.script}, std::nullopt, c.merge);
    o.on_line = [&](std::string_view line) { seen.emplace_back(line); };
    auto r = ProcessRunner().Run(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(seen, c.lines) << c.script;
    std::string joined;
    for (const auto& l : c.lines) joined += l + "\n";
    if (!r->out.ends_with('\n')) joined.pop_back();
    EXPECT_EQ(r->out, joined) << c.script;
  }
}

TEST(ProcessRunner, OnLineArrivesWhileTheProgramRuns) {
  // The first line is seen before the program ends: the callback stops it.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto o = Opts({"sh", "-c", "echo ready; exec sleep 30"});
  std::vector<std::string> seen;
  o.on_line = [&](std::string_view line) {
    seen.emplace_back(line);
    cancel();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = ProcessRunner().Run(ctx, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Code::kCanceled));
  EXPECT_EQ(seen, std::vector<std::string>{"ready"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessRunner, OutputBeyondTheCapIsDrainedAndDropped) {
  // 4 MiB on each stream through a 1000-byte cap: the child must never block.
  auto o =
      Opts({"sh", "-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; echo done >&2"});
  o.max_output = 1000;
  auto r = ProcessRunner().Run(Context::Background(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Success());
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->out, std::string(1000, '\0'));
  EXPECT_EQ(r->err.size(), 1000u);

  o.max_output = 5;
  o.argv = {"printf", "12345"};
  auto exact = ProcessRunner().Run(Context::Background(), o);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->out, "12345");
  EXPECT_FALSE(exact->truncated);
}

}  // namespace
}  // namespace tarnhold
