/*
 * Checks how user names and passwords become system commands, and that bad ones are stopped before
 * that. The validators and parsers are tested on plain tables of text, and ShellExecutor on real
 * child processes whose output, stderr and failure texts are compared. UserExecutor gets a
 * RecordingExecutor in place of the shell, so it starts nothing on the host and the tests read
 * back the argument lists and stdin it handed over. Refused input must leave that record empty,
 * and a failing command must surface with its status and stderr.
 */
#include "accounts/user_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "accounts/executor.h"
#include "base/format.h"
#include "base/fs.h"

namespace tarnhold::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A name no host account carries, so the system-account lookup passes.
constexpr const char* kUser = "tarnholdtestu1";

// Length is capped at 32: a name of 32 letters passes and one of 33 fails. Refusing bare dots,
// slashes and a leading dash matters because the name later becomes part of a path below /home and
// a plain command argument.
TEST(CheckUsername, AcceptsPortableNamesOnly) {
  struct Case {
    // A std::string, since the case with an embedded NUL is built with an explicit length of 3; a
    // C string would end after the a.
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"u1", true},        {"a", true},      {"A.b_c-d9", true}, {std::string(32, 'x'), true},
      {"", false},         {".", false},     {"..", false},      {"a/b", false},
      {"/", false},        {"-rf", false},   {"-", false},       {std::string(33, 'x'), false},
      {"a b", false},      {"a:b", false},   {"a\nb", false},    {std::string("a\0b", 3), false},
      {"\xc3\xbc", false}, {"$(id)", false},
  };
  for (const auto& c : cases) {
    auto st = CheckUsername(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << Quote(c.name);
    if (!st) {
      EXPECT_TRUE(st.error().Is(Code::kInvalidArgument));
    }
  }
}

// chpasswd takes one user:password record per line, so a line break in the password would start a
// record for another user, here root. Colons are fine: chpasswd splits at the first one, and a
// checked name holds none.
TEST(CheckPassword, RefusesWhatChpasswdWouldReadAsASecondLine) {
  EXPECT_TRUE(CheckPassword("p:w d!\t\"'"));
  EXPECT_TRUE(CheckPassword(""));
  for (std::string pw : {std::string("pw1\nroot:owned"), std::string("pw1\rx"),
                         std::string("pw\0x", 4), std::string("pw\n")}) {
    auto st = CheckPassword(pw);
    ASSERT_FALSE(st) << Quote(pw);
    // Each refused password contains pw, so this shows that the error text does not repeat the
    // secret.
    EXPECT_THAT(st.error().Message(), Not(HasSubstr("pw")));
  }
  EXPECT_EQ(ChpasswdInput("u1", "p:w d"), "u1:p:w d");
}

// Each limit falls back on its own: a minimum of 500 next to an unreadable maximum gives 500 to
// 60000. Commented lines, keys that merely end in UID_MIN, missing values and negative numbers
// leave the defaults in force.
TEST(ParseLoginDefs, ReadsUidRangeWithDefaults) {
  struct Case {
    const char* text;
    long long min, max;
  };
  const std::vector<Case> cases = {
      {"", 1000, 60000},
      {"UID_MIN\t\t 2000\nUID_MAX 3000\n", 2000, 3000},
      {"# UID_MIN 5\n#UID_MAX 6\nSYS_UID_MIN 101\n", 1000, 60000},
      {"UID_MIN 500 # trailing\nUID_MAX junk\n", 500, 60000},
      {"UID_MIN\nUID_MAX -4\n", 1000, 60000},
  };
  for (const auto& c : cases) {
    auto r = fs::ParseLoginDefs(c.text);
    EXPECT_EQ(r.min, c.min) << c.text;
    EXPECT_EQ(r.max, c.max) << c.text;
  }
}

TEST(ShellExecutor, ResultsAndFailureTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> argv;
    const char* out;
    const char* err;
    const char* error;  // "" for success
  };
  // In the signal cases $$ is the shell's own process id, so sh kills itself and the run ends by
  // signal instead of exit status. printf reuses its format for each argument, so two arguments
  // give two pieces, and the unexpanded $(id) shows that no shell came between.
  const std::vector<Case> cases = {
      {"stderr with exit 0 is a success",
       "",
       {"sh", "-c", "echo warn >&2; echo hi"},
       "hi\n",
       "warn\n",
       ""},
      {"exit 1 without stderr",
       "",
       {"sh", "-c", "exit 1"},
       "",
       "",
       "command failed: exit status 1"},
      {"exit 9 keeps stderr apart",
       "",
       {"sh", "-c", "echo oops >&2; exit 9"},
       "",
       "oops\n",
       "command failed: exit status 9"},
      {"killed", "", {"sh", "-c", "kill -KILL $$"}, "", "", "command failed: signal: killed"},
      {"terminated",
       "",
       {"sh", "-c", "kill -TERM $$"},
       "",
       "",
       "command failed: signal: terminated"},
      {"input reaches stdin unchanged", "u1:pw", {"cat"}, "u1:pw", "", ""},
      {"no input reads end of file", "", {"cat"}, "", "", ""},
      {"arguments are not interpreted",
       "",
       {"printf", "%s|", "$(id)", "a b"},
       "$(id)|a b|",
       "",
       ""},
      {"missing program",
       "",
       {"tarnhold-no-such-program"},
       "",
       "",
       "command failed: exec: \"tarnhold-no-such-program\": No such file or directory"},
  };
  ProcessRunner runner;
  exec::ShellExecutor shell(runner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand so that a run that does not reset the result shows up, above all for the
    // missing program, where both fields must end up empty.
    exec::Result res{"stale", "stale"};
    std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
    auto st = shell.RunWithStdin(res, c.input, c.argv[0], args);
    EXPECT_EQ(res.Output, c.out);
    EXPECT_EQ(res.Error, c.err);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }
}

// An ordinary first word loses its capital, while CPU and I/O keep theirs.
TEST(SignalName, LowerCaseNamesKeepAbbreviations) {
  EXPECT_EQ(exec::SignalName(SIGKILL), "killed");
  EXPECT_EQ(exec::SignalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(exec::SignalName(SIGXCPU), "CPU time limit exceeded");
  EXPECT_EQ(exec::SignalName(SIGIO), "I/O possible");
}

// Records every command; fails the one whose index is `fail_at`.
class RecordingExecutor : public exec::Executor {
 public:
  struct Call {
    std::string input;
    std::vector<std::string> argv;
  };
  Status RunWithStdin(exec::Result& out, std::string_view input, std::string_view name,
                      const std::vector<std::string>& args) override {
    Call call{std::string(input), {std::string(name)}};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    // Recorded before the failure is decided, so the failing command is listed too and its index
    // is the size minus one.
    calls.push_back(std::move(call));
    out = exec::Result{};
    if (static_cast<int>(calls.size()) - 1 == fail_at) {
      out.Error = fail_stderr;
      return Fail(Error("command failed: exit status " + std::to_string(fail_status)));
    }
    return Ok();
  }
  // One text per call: the printed argument vector, which keeps argument borders visible, then the
  // quoted stdin if there was any.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& c : calls) {
      std::string line = ::testing::PrintToString(c.argv);
      if (!c.input.empty()) line += " <" + Quote(c.input);
      lines.push_back(line);
    }
    return lines;
  }
  std::vector<Call> calls;
  int fail_at = -1;
  int fail_status = 1;
  std::string fail_stderr;
};

std::string Argv(std::vector<std::string> v) { return ::testing::PrintToString(v); }

TEST(UserExecutor, CommandLinesAndStdin) {
  const std::string u = kUser, home = std::string("/home/") + kUser;
  struct Case {
    const char* op;
    std::function<Status(UserExecutor&)> call;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"CreateLinuxUser",
       [&](UserExecutor& e) { return e.CreateLinuxUser(u); },
       {Argv({"useradd", "-s", "/bin/bash", u})}},
      {"SetPassword",
       [&](UserExecutor& e) { return e.SetPassword(u, "s3cr:et pw"); },
       {Argv({"chpasswd"}) + " <" + Quote(u + ":s3cr:et pw")}},
      {"CreateHomeDirectory",
       [&](UserExecutor& e) { return e.CreateHomeDirectory(u); },
       {Argv({"mkdir", "-p", home})}},
      {"CreatePublicHTML",
       [&](UserExecutor& e) { return e.CreatePublicHTML(u); },
       {Argv({"mkdir", "-p", home + "/public_html"})}},
      {"CreateLogsDirectory",
       [&](UserExecutor& e) { return e.CreateLogsDirectory(u); },
       {Argv({"mkdir", "-p", home + "/logs"})}},
      {"CreateSSHDirectory",
       [&](UserExecutor& e) { return e.CreateSSHDirectory(u); },
       {Argv({"mkdir", "-p", home + "/.ssh"})}},
      {"DeleteLinuxUser",
       [&](UserExecutor& e) { return e.DeleteLinuxUser(u); },
       {Argv({"userdel", "-f", u})}},
      {"RemoveHomeDirectory",
       [&](UserExecutor& e) { return e.RemoveHomeDirectory(u); },
       {Argv({"rm", "-rf", home})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RecordingExecutor rec;
    UserExecutor ue(rec);
    auto st = c.call(ue);
    ASSERT_TRUE(st) << st.error().Message();
    // Comparing the whole list also catches an extra command, not just a wrong one.
    EXPECT_EQ(rec.Lines(), c.want);
  }
}

// Runs nine operations against five bad names with a fresh recorder for each pair. An unchecked ..
// would turn the home path into /home/.., which rm -rf must not be given, and -rf would reach
// userdel as options.
TEST(UserExecutor, RefusedNamesAndPasswordsRunNothing) {
  using Op = std::function<Status(UserExecutor&, const std::string&)>;
  const std::vector<Op> ops = {
      [](UserExecutor& e, const std::string& n) { return e.CreateLinuxUser(n); },
      [](UserExecutor& e, const std::string& n) { return e.SetPassword(n, "pw"); },
      [](UserExecutor& e, const std::string& n) { return e.CreateHomeDirectory(n); },
      [](UserExecutor& e, const std::string& n) { return e.CreatePublicHTML(n); },
      [](UserExecutor& e, const std::string& n) { return e.CreateLogsDirectory(n); },
      [](UserExecutor& e, const std::string& n) { return e.CreateSSHDirectory(n); },
      [](UserExecutor& e, const std::string& n) { return e.SetupPermissions(n); },
      [](UserExecutor& e, const std::string& n) { return e.DeleteLinuxUser(n); },
      [](UserExecutor& e, const std::string& n) { return e.RemoveHomeDirectory(n); },
  };
  // root exists on every host with uid 0: a system account.
  for (const std::string name : {"", "..", "a/b", "-rf", "root"}) {
    for (size_t i = 0; i < ops.size(); ++i) {
      RecordingExecutor rec;
      UserExecutor ue(rec);
      auto st = ops[i](ue, name);
      ASSERT_FALSE(st) << Quote(name) << " op " << i;
      EXPECT_THAT(st.error().Message(), HasSubstr("invalid username"));
      EXPECT_TRUE(rec.calls.empty()) << Quote(name) << " op " << i;
    }
  }
  RecordingExecutor rec;
  UserExecutor ue(rec);
  auto st = ue.SetPassword(kUser, "pw1\nroot:owned");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("owned")));
  EXPECT_TRUE(rec.calls.empty());
}

// The command's stderr is appended after the status as it came, newline included; with empty
// stderr no separator is added.
TEST(UserExecutor, FailureTexts) {
  {
    RecordingExecutor rec;
    rec.fail_at = 0;
    rec.fail_status = 9;
    rec.fail_stderr = "useradd: user 'x' already exists\n";
    UserExecutor ue(rec);
    auto st = ue.CreateLinuxUser(kUser);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "command failed: exit status 9: useradd: user 'x' already exists\n");
  }
  {
    RecordingExecutor rec;
    rec.fail_at = 0;
    UserExecutor ue(rec);
    auto st = ue.RemoveHomeDirectory(kUser);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "command failed: exit status 1");
  }
}

}  // namespace
}  // namespace tarnhold::accounts
