// The account handlers over the migrated schema. Command failures are
// forced through a scripted executor; the whole account with the host's
// real programs runs only inside scripts/sandbox.sh.
#include "accounts/account_handlers.h"

#include <pwd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "daemon/event.h"
#include "support/schema_catalogue.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::accounts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Two owners, so that a test can check that removing one user's tasks leaves the other's in place.
constexpr const char* kOwner1 = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kOwner2 = "00000000-0000-0000-0000-0000000000a2";

// Only the exact value "1" counts. Unset or set to something else, the variable keeps the test
// that creates a real account from running.
bool InSandbox() {
  const char* sb = std::getenv("TARNHOLD_SANDBOX");
  return sb && std::string(sb) == "1";
}

// Records every command, runs a hook before it, and either passes it to an
// inner executor or answers itself (success, or a scripted failure).
class ScriptedExecutor : public exec::Executor {
 public:
  // Without an inner executor no program runs and every command succeeds unless fail_when says
  // otherwise. The tests hand the object to a handler that owns it and keep a raw pointer, which
  // is good only while that handler lives.
  explicit ScriptedExecutor(std::unique_ptr<exec::Executor> inner = nullptr)
      : inner_(std::move(inner)) {}

  // The order matters to the tests: the command is recorded, then the hook runs, then the scripted
  // failure is considered, and only then does the inner executor get its turn. A command that
  // fails is therefore in the calls as well, and a hook can change the world the command fails in.
  Status RunWithStdin(exec::Result& out, std::string_view input, std::string_view name,
                      const std::vector<std::string>& args) override {
    // Arguments are joined with single spaces and no quoting, so expectations read like "mkdir -p
    // /home/u3".
    std::string line(name);
    for (const auto& a : args) line += " " + a;
    {
      // The lock ends before the hook is called: a hook may block for as long as a test wants
      // while Calls() is read from another thread.
      std::lock_guard lock(mu);
      calls.push_back(line);
      if (!input.empty()) inputs.emplace_back(input);
    }
    if (before) before(line);
    if (fail_when && fail_when(line)) {
      // The handler appends this stderr text to the error, which gives "command failed: exit
      // status 1: mkdir: cannot create ..." in the stored message.
      out = exec::Result{"", fail_stderr};
      return Fail(Error("command failed: exit status 1"));
    }
    if (inner_) return inner_->RunWithStdin(out, input, name, args);
    out = exec::Result{};
    return Ok();
  }

  // Returns a copy taken under the lock, so a test can look at the commands while a handler is
  // still running on another thread.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;   // guarded by mu
  std::vector<std::string> inputs;  // guarded by mu
  // The hooks are not guarded by the mutex. Set or clear them only while no handler is running.
  std::function<void(const std::string&)> before;
  std::function<bool(const std::string&)> fail_when;
  std::string fail_stderr;

 private:
  std::unique_ptr<exec::Executor> inner_;
};

// Durations and elapsed times vary; everything else is compared exactly.
std::vector<std::string> Masked(const std::vector<std::string>& lines) {
  // The value must start with a digit and runs to the next space, so "duration=1.5ms | error=x"
  // becomes "duration=<d> | error=x" and the fields after it are still compared.
  static const std::regex kTime(R"(\b(total_duration|duration|elapsed)=[0-9][^ ]*)");
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(std::regex_replace(l, kTime, "$1=<d>"));
  return out;
}

// The captured lines once at least `n` have arrived (the logger's pipe is
// read on a thread of its own).
std::vector<std::string> LinesAfter(testing::LogCapture& logs, size_t n) {
  // The outcome of the wait is not checked here. Too few lines show up as a mismatch in the
  // caller's comparison, and with n = 0 the condition holds at once.
  logs.WaitFor([n](const std::vector<std::string>& lines) { return lines.size() >= n; });
  return logs.Lines();
}

daemon::Event MakeEvent(std::string_view type, nlohmann::json payload) {
  daemon::Event ev;
  ev.Type = std::string(type);
  ev.Payload = std::move(payload);
  return ev;
}

// The key is stored as the step's display name too. "NULL" stands for an SQL NULL payload, which
// differs from the JSON text null.
struct StepSpec {
  std::string key;
  std::string payload;  // JSON text, or "NULL"
};

class AccountHandlersTest : public testing::schema::MigratedSchemaTest {
 protected:
  void SetUp() override {
    MigratedSchemaTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables are emptied before the seed goes in, so each test starts from the same accounts
    // and finds no tasks of an earlier one.
    ASSERT_TRUE(pool().ExecScript(
        ctx_, std::string("DELETE FROM user_provisioning_task; DELETE FROM sites; DELETE FROM "
                          "server_nodes; DELETE FROM user_account;") +
                  testing::schema::kAccountsNodeSiteSeed));
  }

  db::Pool& pool() { return db_->pool(); }

  // Returns the first column of every row, joined by line breaks, with "<null>" for an SQL NULL
  // and an empty string for no rows. A failed query comes back as "error: ..." text, so it breaks
  // the comparison at the call and shows its cause there.
  std::string Query(const std::string& sql, const db::Params& params = {}) {
    auto rows = pool().Query(ctx_, sql, params);
    if (!rows) return "error: " + rows.error().Message();
    std::string out;
    for (int i = 0; i < rows->size(); ++i) {
      if (i) out += "\n";
      out += rows->GetOpt(i, 0).value_or("<null>");
    }
    return out;
  }

  // A task of `owner` with its steps in step_order 1..n; returns the task id.
  std::string NewTask(const std::vector<StepSpec>& steps, const char* owner = kOwner1) {
    std::string id = Query("INSERT INTO user_provisioning_task (user_id) VALUES ($1) RETURNING id",
                           {db::Text(owner)});
    for (size_t i = 0; i < steps.size(); ++i) {
      const bool null = steps[i].payload == "NULL";
      // The generated id is returned only to prove that the insert worked: a UUID prints as 36
      // characters, while a failed query would give its error text.
      std::string r = Query(
          "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order, payload) "
          "VALUES ($1, $2, $2, $3, $4::jsonb) RETURNING id",
          {db::Text(id), db::Text(steps[i].key), db::Int(static_cast<int64_t>(i + 1)),
           null ? db::Null() : db::Text(steps[i].payload)});
      EXPECT_EQ(r.size(), 36u) << r;
    }
    return id;
  }

  // Fields are status, progress, error, started and completed, as in "failed|0|some
  // error|true|true". The COALESCE keeps the field count fixed, because concat_ws leaves NULL
  // arguments out together with their separator.
  std::string TaskRow(const std::string& id) {
    return Query(
        "SELECT concat_ws('|', status, progress, COALESCE(error_message, '<null>'), "
        "(started_at IS NOT NULL)::text, (completed_at IS NOT NULL)::text) FROM "
        "user_provisioning_task WHERE id = "
        "$1",
        {db::Text(id)});
  }
  // One line per step in step order: key, status, progress and error.
  std::string StepRows(const std::string& task) {
    return Query(
        "SELECT concat_ws('|', step_key, status, progress, COALESCE(error_message, '<null>')) "
        "FROM user_provisioning_step WHERE task_id = $1 ORDER BY step_order",
        {db::Text(task)});
  }
  // Called from executor hooks as well, where it shows what the handler had already committed when
  // the command was about to start, for example "processing 14".
  std::string Progress(const std::string& task) {
    return Query("SELECT status || ' ' || progress FROM user_provisioning_task WHERE id = $1",
                 {db::Text(task)});
  }

  Status Provision(UserProvisioningHandler& h, const std::string& task) {
    return h.Handle(MakeEvent(daemon::kEventUserProvisioningRequested, {{"task_id", task}}));
  }

  const Context ctx_ = Context::Background();
};

// Builds the seven steps of a full account. The password is pasted into the JSON text as it is, so
// it must hold no quote or backslash.
std::vector<StepSpec> SevenSteps(const std::string& u, const std::string& password) {
  const std::string p = R"({"username":")" + u + R"("})";
  return {{"create_linux_user", p},
          {"set_linux_password", R"({"username":")" + u + R"(","password":")" + password + R"("})"},
          {"create_home_directory", p},
          {"create_public_html_directory", p},
          {"create_logs_directory", p},
          {"create_ssh_directory", p},
          {"setup_permissions", p}};
}

TEST_F(AccountHandlersTest, NamesAndEventTypes) {
  UserProvisioningHandler prov(pool(), std::make_unique<ScriptedExecutor>());
  UserDeprovisioningHandler deprov(pool(), std::make_unique<ScriptedExecutor>());
  EXPECT_EQ(prov.Name(), "user-provisioning-handler");
  EXPECT_EQ(deprov.Name(), "user-deprovisioning-handler");
  // Goes over every queued event type, so a handler that also claimed another handler's event
  // would be caught.
  for (auto type : daemon::kQueuedEventTypes) {
    EXPECT_EQ(prov.CanHandle(type), type == "user.provisioning.requested") << type;
    EXPECT_EQ(deprov.CanHandle(type), type == "user.deprovisioning.requested") << type;
  }
}

TEST_F(AccountHandlersTest, SevenStepAccountWithRealProgramsThenDeprovisioning) {
  if (!InSandbox()) GTEST_SKIP() << "changes /etc and /home: run in scripts/sandbox.sh";
  // The password holds a colon and a space on purpose: chpasswd reads "name:password" lines, and
  // everything after the first colon has to arrive as the password.
  const std::string task = NewTask(SevenSteps("hosted1", "pw:1 two"));
  ProcessRunner runner;
  // Real programs run behind the recorder, so the test can check both the host's state and the
  // exact commands.
  auto* exec = new ScriptedExecutor(std::make_unique<exec::ShellExecutor>(runner));
  std::vector<std::string> seen;  // task status and progress before each command
  exec->before = [&](const std::string&) { seen.push_back(Progress(task)); };
  UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));

  testing::LogCapture logs;
  auto st = Provision(handler, task);
  ASSERT_TRUE(st) << st.error().Message();

  // The permission step runs no program: it works on descriptors.
  EXPECT_THAT(seen, ElementsAre("pending 0", "processing 14", "processing 28", "processing 42",
                                "processing 57", "processing 71"));
  // The fields after the error say that both the start and the completion time were set.
  EXPECT_EQ(TaskRow(task), "completed|100|<null>|true|true");
  EXPECT_EQ(
      StepRows(task),
      "create_linux_user|completed|100|<null>\nset_linux_password|completed|100|<null>\n"
      "create_home_directory|completed|100|<null>\n"
      "create_public_html_directory|completed|100|<null>\n"
      "create_logs_directory|completed|100|<null>\ncreate_ssh_directory|completed|100|<null>\n"
      "setup_permissions|completed|100|<null>");
  // The applied password does not stay in the row.
  EXPECT_EQ(Query("SELECT payload::text FROM user_provisioning_step WHERE task_id = $1 AND "
                  "step_key = 'set_linux_password'",
                  {db::Text(task)}),
            R"({"username": "hosted1"})");
  // Checks the host itself, not just the rows: the account is known to the system and its web
  // directory exists.
  EXPECT_NE(getpwnam("hosted1"), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory("/home/hosted1/public_html"));

  // The whole log is compared line by line: two opening lines, five for each of the seven steps
  // and one closing line, 2 + 35 + 1 = 38 in all.
  std::vector<std::string> want = {
      "[TASK] start | task_id=" + task + " | handler=user-provisioning-handler",
      "[TASK] loaded | task_id=" + task + " | steps=7 | duration=<d>",
  };
  const auto steps = SevenSteps("hosted1", "");
  // Progress is the completed share rounded down: after two of seven steps 200 / 7 gives 28, after
  // six 600 / 7 gives 85.
  const int progress[] = {14, 28, 42, 57, 71, 85, 100};
  auto ids = Query("SELECT id FROM user_provisioning_step WHERE task_id = $1 ORDER BY step_order",
                   {db::Text(task)});
  std::vector<std::string> id_list;
  // The ids arrive as one string, each 36 characters long plus a line break, hence the stride of
  // 37.
  for (size_t pos = 0; pos < ids.size(); pos += 37) id_list.push_back(ids.substr(pos, 36));
  for (int k = 1; k <= 7; ++k) {
    const std::string& key = steps[k - 1].key;
    const std::string pos = std::to_string(k) + "/7";
    want.push_back("[STEP] start | task_id=" + task + " | step=" + pos + " | key=" + key +
                   " | step_id=" + id_list[k - 1]);
    want.push_back("[EXEC] running | step=" + key + " | username=hosted1");
    want.push_back("[EXEC] done | step=" + key + " | username=hosted1");
    want.push_back("[STEP] success | task_id=" + task + " | step=" + pos + " | key=" + key +
                   " | duration=<d>");
    want.push_back("[TASK] progress | task_id=" + task + " | step=" + pos +
                   " | progress=" + std::to_string(progress[k - 1]) + "% | elapsed=<d>");
  }
  want.push_back("[TASK] completed | task_id=" + task + " | steps=7 | total_duration=<d>");
  EXPECT_THAT(Masked(LinesAfter(logs, want.size())), ElementsAreArray(want));
  for (const auto& l : LinesAfter(logs, want.size()))
    EXPECT_THAT(l, ::testing::Not(HasSubstr("pw:1")));

  // Delivered again, the completed task is left as it is.
  const size_t calls = exec->Calls().size();
  testing::LogCapture replay_logs;
  ASSERT_TRUE(Provision(handler, task));
  EXPECT_EQ(exec->Calls().size(), calls);
  EXPECT_THAT(LinesAfter(replay_logs, 2),
              ::testing::Contains("[TASK] already done | task_id=" + task + " | status=completed"));
  EXPECT_EQ(TaskRow(task), "completed|100|<null>|true|true");

  // A delivery that died after useradd left its step "processing": the
  // next one takes the account as the one it made and goes on.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE user_provisioning_step SET status = CASE WHEN step_order = 1 "
                          "THEN 'processing' ELSE 'pending' END WHERE task_id = $1",
                          {db::Text(task)}));
  // The task must read "processing" again as well; left at "completed", the delivery would end at
  // the "already done" check without looking at the steps.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE user_provisioning_task SET status = 'processing' WHERE id = $1",
                          {db::Text(task)}));
  // The password was dropped from the payload when its step succeeded. It has to be put back, or
  // the repeated step would fail with "missing password in step payload".
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE user_provisioning_step SET payload = payload || "
                          "'{\"password\": \"pw:1 two\"}'::jsonb WHERE task_id = $1 AND "
                          "step_key = 'set_linux_password'",
                          {db::Text(task)}));
  // Forgets the first delivery's commands, useradd among them, so that the checks below cover this
  // delivery alone. No handler is running, so the lock is not needed.
  exec->calls.clear();
  st = Provision(handler, task);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(TaskRow(task), "completed|100|<null>|true|true");
  EXPECT_THAT(exec->Calls(), ::testing::Not(::testing::Contains(HasSubstr("useradd"))));
  EXPECT_THAT(exec->Calls(), ::testing::Contains("chpasswd"));

  // A new task for a name that exists already fails at useradd, and its
  // step never reads "processing", so no later delivery can adopt it.
  const std::string other = NewTask({{"create_linux_user", R"({"username":"hosted1"})"}});
  st = Provision(handler, other);
  ASSERT_FALSE(st);
  // The returned error is the stored text with "step create_linux_user failed: " in front, and the
  // stored text itself starts with the step key.
  EXPECT_EQ(st.error().Message(),
            "step create_linux_user failed: create_linux_user: command failed: exit status 9: "
            "useradd: user 'hosted1' already exists\n");
  // Started is false here: the task gets its start time with its first completed step, and this
  // one has none.
  EXPECT_EQ(TaskRow(other),
            "failed|0|create_linux_user: command failed: exit status 9: useradd: user 'hosted1' "
            "already exists\n|false|true");
  // A boolean fetched without a cast prints as "t"; TaskRow casts to text and therefore shows
  // "true".
  EXPECT_EQ(Query("SELECT started_at IS NULL FROM user_provisioning_step WHERE task_id = $1",
                  {db::Text(other)}),
            "t");

  // Deprovisioning removes the account, its home and its rows; a second
  // one finds the account gone and still succeeds.
  UserDeprovisioningHandler deprov(pool(), std::make_unique<exec::ShellExecutor>(runner));
  const auto ev = MakeEvent(daemon::kEventUserDeprovisioningRequested,
                            {{"user_id", kOwner1}, {"username", "hosted1"}});
  ASSERT_TRUE(deprov.Handle(ev));
  EXPECT_EQ(getpwnam("hosted1"), nullptr);
  EXPECT_FALSE(std::filesystem::exists("/home/hosted1"));
  // Both tasks made above belong to this owner, so no row of either may be left.
  EXPECT_EQ(Query("SELECT count(*) FROM user_provisioning_task"), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM user_provisioning_step"), "0");

  testing::LogCapture again;
  ASSERT_TRUE(deprov.Handle(ev));
  // Six lines instead of the usual five, because userdel's failure adds a warning. Removing the
  // absent home adds none, since rm -rf accepts a missing path. The line break that ends userdel's
  // message is logged as a visible \n.
  EXPECT_THAT(
      LinesAfter(again, 6),
      ElementsAre(std::string("[DEPROVISION] start | user_id=") + kOwner1 + " | username=hosted1",
                  "[DEPROVISION] deleting linux user: hosted1",
                  "[DEPROVISION] delete linux user warning (may not exist): command failed: exit "
                  "status 6: userdel: user 'hosted1' does not exist\\n",
                  "[DEPROVISION] removing home directory: /home/hosted1",
                  std::string("[DEPROVISION] deleting execution tasks for user_id: ") + kOwner1,
                  std::string("[DEPROVISION] completed successfully | user_id=") + kOwner1 +
                      " | username=hosted1"));
}

TEST_F(AccountHandlersTest, ThreeStepsReportProgressAndAFailureStopsTheTask) {
  const std::string p = R"({"username":"u3"})";
  {
    const std::string task = NewTask(
        {{"create_home_directory", p}, {"create_logs_directory", p}, {"create_ssh_directory", p}});
    auto* exec = new ScriptedExecutor();
    std::vector<std::string> seen;
    exec->before = [&](const std::string&) { seen.push_back(Progress(task)); };
    UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
    ASSERT_TRUE(Provision(handler, task));
    // Each hook call sees the steps completed before its command: none, one of three (33) and two
    // of three (66). The task stays "pending" until its first step is done.
    EXPECT_THAT(seen, ElementsAre("pending 0", "processing 33", "processing 66"));
    EXPECT_EQ(TaskRow(task), "completed|100|<null>|true|true");
  }
  {
    const std::string task = NewTask(
        {{"create_linux_user", p}, {"create_home_directory", p}, {"create_logs_directory", p}});
    auto* exec = new ScriptedExecutor();
    // Only mkdir fails, so the first step, which runs useradd, completes and the failure falls on
    // the second.
    exec->fail_when = [](const std::string& line) { return line.starts_with("mkdir"); };
    exec->fail_stderr = "mkdir: cannot create directory '/home/u3': Read-only file system\n";
    UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
    testing::LogCapture logs;
    auto st = Provision(handler, task);
    ASSERT_FALSE(st);
    const std::string error =
        "create_home_directory: command failed: exit status 1: mkdir: cannot create directory "
        "'/home/u3': Read-only file system\n";
    EXPECT_EQ(st.error().Message(), "step create_home_directory failed: " + error);
    // The step after the failed one stays "pending": the task stops at the first failure.
    EXPECT_EQ(StepRows(task),
              "create_linux_user|completed|100|<null>\ncreate_home_directory|failed|0|" + error +
                  "\ncreate_logs_directory|pending|0|<null>");
    // Progress goes back to 0 on failure although one step of three had completed. The start time
    // stays, as that step had set it.
    EXPECT_EQ(TaskRow(task), "failed|0|" + error + "|true|true");
    EXPECT_THAT(exec->Calls(), ElementsAre("useradd -s /bin/bash u3", "mkdir -p /home/u3"));
    // Two lines open the task, five belong to the completed step and four to the failing one, the
    // last two of which are checked below: 2 + 5 + 4 = 11.
    auto lines = Masked(LinesAfter(logs, 11));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[lines.size() - 2], "[STEP] failed | task_id=" + task +
                                           " | step=2/3 | key=create_home_directory | "
                                           "duration=<d> | error=" +
                                           EscapeField(error));
    EXPECT_EQ(lines.back(),
              "[TASK] failed | task_id=" + task + " | failed_at_step=2 | total_duration=<d>");
  }
}

// Runs one single-step task per bad payload and expects the same text in the step row, in the task
// row and, behind a prefix, in the returned error.
TEST_F(AccountHandlersTest, BadStepPayloadsFailTheTaskWithoutRunningAnything) {
  struct Case {
    std::string key;
    std::string payload;
    std::string error;  // exact, or a substring when `contains`
    // Set where the case pins only the telling part of the message, such as the system account
    // refusal, whose text goes on after the uid.
    bool contains = false;
  };
  // The cases cover absent, non-object and wrongly typed payloads, names that would act as a path
  // or an option, and passwords with line breaks. A line break matters because chpasswd takes one
  // account per line: "pw1\nroot:owned" would set a second password, for root. The name of 33
  // characters is one above the limit of 32.
  const std::vector<Case> cases = {
      {"create_linux_user", "NULL", "missing username in step payload"},
      {"create_linux_user", "[1,2]", "missing username in step payload"},
      {"create_linux_user", R"({"username":5})", "missing username in step payload"},
      {"set_linux_password", R"({"username":"u4"})", "missing password in step payload"},
      {"set_linux_password", R"({"username":"u4","password":7})",
       "missing password in step payload"},
      {"set_linux_password", R"({"username":"u4","password":"pw1\nroot:owned"})",
       "invalid password in step payload"},
      {"set_linux_password", R"({"username":"u4","password":"pw\r"})",
       "invalid password in step payload"},
      {"make_coffee", R"({"username":"u4"})", "unknown step key: make_coffee"},
      {"create_home_directory", R"({"username":".."})",
       "create_home_directory: invalid username \"..\": not a name"},
      {"create_home_directory", R"({"username":""})",
       "create_home_directory: invalid username \"\": empty"},
      {"create_linux_user", R"({"username":"-rf"})",
       "create_linux_user: invalid username \"-rf\": begins with \"-\""},
      {"create_home_directory", R"({"username":"a/b"})", "invalid username \"a/b\"", true},
      {"create_linux_user", R"({"username":")" + std::string(33, 'x') + "\"}",
       "longer than 32 characters", true},
      {"set_linux_password", R"({"username":"root","password":"pw"})",
       "set_linux_password: invalid username \"root\": system account (uid 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.payload);
    const std::string task = NewTask({{c.key, c.payload}});
    auto* exec = new ScriptedExecutor();
    UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
    auto st = Provision(handler, task);
    ASSERT_FALSE(st);
    const std::string stored = Query(
        "SELECT error_message FROM user_provisioning_step WHERE task_id = $1", {db::Text(task)});
    if (c.contains) {
      EXPECT_THAT(stored, HasSubstr(c.error));
    } else {
      EXPECT_EQ(stored, c.error);
    }
    EXPECT_EQ(st.error().Message(), "step " + c.key + " failed: " + stored);
    // Started is false because the task's only step was refused, so nothing ever completed.
    EXPECT_EQ(TaskRow(task), "failed|0|" + stored + "|false|true");
    // The rejected password ends in "owned"; its text must not be copied into the stored error.
    EXPECT_THAT(stored, ::testing::Not(HasSubstr("owned")));
    EXPECT_TRUE(exec->Calls().empty());
  }
}

TEST_F(AccountHandlersTest, UnusableEventsWriteNothing) {
  // The only task in the table, so the snapshot below is a single row.
  const std::string empty_task = NewTask({});
  // The update time is part of the snapshot, so a write that changed nothing else but that time
  // would still be noticed.
  const std::string before =
      Query("SELECT concat_ws('|', status, progress, updated_at) FROM user_provisioning_task");
  auto* exec = new ScriptedExecutor();
  UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
  struct Case {
    nlohmann::json payload;
    std::string error;
    std::vector<std::string> logs;
  };
  // The malformed ids are refused before the first log line. Only the well-formed id of a task
  // without steps gets as far as loading, and leaves three lines.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "missing task_id in event payload", {}},
      {{{"task_id", 5}}, "missing task_id in event payload", {}},
      {{{"task_id", nullptr}}, "missing task_id in event payload", {}},
      {{{"task_id", "nope"}}, "invalid task_id in event payload: not a UUID", {}},
      {{{"task_id", ""}}, "invalid task_id in event payload: not a UUID", {}},
      {{{"task_id", empty_task}},
       "no steps found for task " + empty_task,
       {"[TASK] start | task_id=" + empty_task + " | handler=user-provisioning-handler",
        "[TASK] loaded | task_id=" + empty_task + " | steps=0 | duration=<d>",
        "[TASK] empty | task_id=" + empty_task + " | no steps found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    testing::LogCapture logs;
    auto st = handler.Handle(MakeEvent(daemon::kEventUserProvisioningRequested, c.payload));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_THAT(Masked(LinesAfter(logs, c.logs.size())), ElementsAreArray(c.logs));
  }
  EXPECT_EQ(
      Query("SELECT concat_ws('|', status, progress, updated_at) FROM user_provisioning_task"),
      before);
  EXPECT_TRUE(exec->Calls().empty());
}

// Each case has a task for both owners and removes only the first owner's. The system account
// "daemon" gets no command at all, yet the event succeeds and the rows go.
TEST_F(AccountHandlersTest, DeprovisioningRunsItsCommandsAndAlwaysDeletesTheRows) {
  struct Case {
    std::string username;
    std::vector<std::string> calls;
    bool refused;  // by the executor's system-account check: logged, rows still deleted
  };
  const std::vector<Case> cases = {
      {"gone1", {"userdel -f gone1", "rm -rf /home/gone1"}, false},
      {"daemon", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    NewTask({{"create_linux_user", "{}"}}, kOwner1);
    const std::string other = NewTask({{"create_linux_user", "{}"}}, kOwner2);
    auto* exec = new ScriptedExecutor();
    UserDeprovisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
    testing::LogCapture logs;
    ASSERT_TRUE(handler.Handle(MakeEvent(daemon::kEventUserDeprovisioningRequested,
                                         {{"user_id", kOwner1}, {"username", c.username}})));
    EXPECT_EQ(exec->Calls(), c.calls);
    // All owners left are joined with commas, so a surviving task of the first owner would show up
    // as an extra id.
    EXPECT_EQ(Query("SELECT string_agg(user_id::text, ',') FROM user_provisioning_task"), kOwner2);
    EXPECT_EQ(
        Query("SELECT count(*) FROM user_provisioning_step WHERE task_id = $1", {db::Text(other)}),
        "1");
    // A refused name adds one warning for the account and one for the home directory to the usual
    // five lines, which makes seven and puts the warnings at index 2 and 4.
    auto lines = LinesAfter(logs, c.refused ? 7u : 5u);
    ASSERT_EQ(lines.size(), c.refused ? 7u : 5u);
    EXPECT_EQ(lines[1], "[DEPROVISION] deleting linux user: " + EscapeField(c.username));
    if (c.refused) {
      EXPECT_THAT(
          lines[2],
          ::testing::StartsWith(
              "[DEPROVISION] delete linux user warning (may not exist): invalid username "));
      EXPECT_THAT(lines[4], ::testing::StartsWith(
                                "[DEPROVISION] remove home directory error: invalid username "));
    }
    EXPECT_EQ(lines.back(), std::string("[DEPROVISION] completed successfully | user_id=") +
                                kOwner1 + " | username=" + EscapeField(c.username));
    // The second owner's task outlives the case. Left in place, it would make the next case read
    // that owner's id twice.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM user_provisioning_task"));
  }

  // A payload that is not usable whole is an error before anything is
  // logged, run or deleted.
  NewTask({{"create_linux_user", "{}"}});
  auto* exec = new ScriptedExecutor();
  UserDeprovisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec));
  struct Bad {
    nlohmann::json payload;
    std::string error;
  };
  // The last entry shows why a name is quoted with its line break escaped: the error text itself
  // stays on one line.
  const std::vector<Bad> bad = {
      {{{"username", "x"}}, "missing user_id in event payload"},
      {{{"user_id", kOwner1}, {"username", 3}}, "missing username in event payload"},
      {{{"user_id", "not-a-uuid"}, {"username", "x1"}},
       "invalid user_id in event payload: not a UUID"},
      {{{"user_id", kOwner1}, {"username", ".."}},
       "username in event payload: invalid username \"..\": not a name"},
      {{{"user_id", kOwner1}, {"username", ""}},
       "username in event payload: invalid username \"\": empty"},
      // A line break in a name can not forge a log line: it is never logged.
      {{{"user_id", kOwner1}, {"username", "x\n[TASK] completed | task_id=forged"}},
       "username in event payload: invalid username \"x\\n[TASK] completed | task_id=forged\": "
       "longer than 32 characters"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.payload.dump());
    testing::LogCapture logs;
    auto st = handler.Handle(MakeEvent(daemon::kEventUserDeprovisioningRequested, b.payload));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), b.error);
    EXPECT_TRUE(logs.Lines().empty());
  }
  EXPECT_TRUE(exec->Calls().empty());
  // The one task made before the loop is still there, although several of the payloads name its
  // owner correctly.
  EXPECT_EQ(Query("SELECT count(*) FROM user_provisioning_task"), "1");
}

// A hostile payload is refused whole, and no log line carries more than a
// bounded excerpt of it.
TEST_F(AccountHandlersTest, HugeNamesAreRefusedWithBoundedLogLines) {
  // 2 << 20 is 2097152 bytes, the size the error message below reports in place of the full name.
  const std::string huge(2 << 20, 'u');
  auto* exec = new ScriptedExecutor();
  UserDeprovisioningHandler deprov(pool(), std::unique_ptr<exec::Executor>(exec));
  UserProvisioningHandler prov(pool(), std::make_unique<ScriptedExecutor>());
  // One good step comes first, then a huge name, then a huge unknown key. The order lets the test
  // see which step is refused first and whether the good one ran.
  const std::string task =
      NewTask({{"create_home_directory", R"({"username":"fine1"})"},
               {"create_linux_user", R"({"username":")" + huge + "\"}"},
               {"make_" + huge.substr(0, 100000),  // the key index takes no more
                R"({"username":"fine1"})"}});
  testing::LogCapture logs;
  auto st = deprov.Handle(MakeEvent(daemon::kEventUserDeprovisioningRequested,
                                    {{"user_id", kOwner1}, {"username", huge}}));
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Message().size(), 256u);
  EXPECT_TRUE(exec->Calls().empty());

  // The good first step is still "pending" afterwards, so the account name of a later step is
  // checked before any step runs.
  st = Provision(prov, task);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Message().size(), 512u);
  EXPECT_THAT(st.error().Message(), HasSubstr("(2097152 bytes): longer than 32 characters"));
  // The first bad step fails before the good one has run.
  EXPECT_EQ(Query("SELECT string_agg(status, ',' ORDER BY step_order) FROM "
                  "user_provisioning_step WHERE task_id = $1",
                  {db::Text(task)}),
            "pending,failed,pending");
  // The query yields the length as decimal text; fewer than four digits means the stored message
  // is shorter than 1000 characters.
  EXPECT_LT(Query("SELECT length(error_message) FROM user_provisioning_task WHERE id = $1",
                  {db::Text(task)})
                .size(),
            4u);
  for (const auto& l : logs.Lines()) EXPECT_LE(l.size(), 2048u) << l.substr(0, 200);

  // An unknown key that large is cut as well.
  ASSERT_TRUE(pool().Exec(ctx_,
                          "UPDATE user_provisioning_step SET status = 'completed' "
                          "WHERE task_id = $1 AND step_order < 3",
                          {db::Text(task)}));
  // The steps now marked completed are skipped, so this delivery reaches the unknown key. It also
  // shows that a failed task is taken up again when its event returns, unlike a completed one.
  st = Provision(prov, task);
  ASSERT_FALSE(st);
  EXPECT_LT(st.error().Message().size(), 512u);
  EXPECT_THAT(st.error().Message(), HasSubstr("unknown step key: make_uuu"));
  const auto lines = logs.Lines();
  // Makes sure the length check below has lines to look at.
  EXPECT_GT(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 2048u) << l.substr(0, 200);
}

// The run's own time spent (a slow command, a long wait for the account
// lock) stops the task before its next step, and the failure is still
// recorded: outcome writes have a budget of their own.
TEST_F(AccountHandlersTest, SpentDeadlineStillEndsTheTaskFailed) {
  const std::string p = R"({"username":"late1"})";
  {
    const std::string task = NewTask({{"create_home_directory", p}, {"create_logs_directory", p}});
    auto* exec = new ScriptedExecutor();
    // The command takes 300 ms of a run that is allowed 100 ms, so the time is spent by the time
    // the first step ends.
    exec->before = [](const std::string&) { std::this_thread::sleep_for(300ms); };
    UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec), 100ms);
    auto st = Provision(handler, task);
    ASSERT_FALSE(st);
    // A spent deadline is a final outcome, unlike an unreachable database: the event is not asked
    // for again.
    EXPECT_FALSE(IsRetryLater(st.error()));
    EXPECT_EQ(st.error().Message(),
              "step create_logs_directory failed: not started: context deadline exceeded");
    // The step whose command had already begun is still recorded as completed; the deadline only
    // keeps the next one from starting.
    EXPECT_EQ(StepRows(task),
              "create_home_directory|completed|100|<null>\n"
              "create_logs_directory|failed|0|not started: context deadline exceeded");
    EXPECT_EQ(TaskRow(task), "failed|0|not started: context deadline exceeded|true|true");
    EXPECT_THAT(exec->Calls(), ElementsAre("mkdir -p /home/late1"));
  }
  {
    const std::string task = NewTask({{"create_home_directory", p}});
    auto* exec = new ScriptedExecutor();
    UserProvisioningHandler handler(pool(), std::unique_ptr<exec::Executor>(exec), 100ms);
    // The test takes the account's lock itself, so the handler uses up its 100 ms waiting and
    // finds no time left once the lock is released after 300 ms.
    std::optional<KeyedLock> held = KeyedLock::Acquire(LockSpace::kAccount, "late1");
    auto run = std::async(std::launch::async, [&] { return Provision(handler, task); });
    std::this_thread::sleep_for(300ms);
    held.reset();
    auto st = run.get();
    ASSERT_FALSE(st);
    // Started is false: the time ran out before the first step, so no step completed.
    EXPECT_EQ(TaskRow(task), "failed|0|not started: context deadline exceeded|false|true");
    EXPECT_TRUE(exec->Calls().empty());
  }
}

// Fails every statement with the pool's "unreachable" error while `down`
// is set, as a stopped PostgreSQL does.
class OutageQuerier : public db::Querier {
 public:
  // Wraps the real pool for the handler only. The fixture's own queries go straight to the pool,
  // so a test can read the rows while the handler believes the database is gone.
  explicit OutageQuerier(db::Querier& real) : real_(real) {}
  Result<db::Rows> Query(const Context& ctx, std::string_view sql,
                         const db::Params& params = {}) override {
    if (down) return Fail(Error("connection refused", Code::kUnavailable));
    return real_.Query(ctx, sql, params);
  }
  Status ExecScript(const Context& ctx, std::string_view sql) override {
    if (down) return Fail(Error("connection refused", Code::kUnavailable));
    return real_.ExecScript(ctx, sql);
  }
  // Atomic, so it can be flipped from an executor hook or another thread while statements are
  // being issued.
  std::atomic<bool> down{false};

 private:
  db::Querier& real_;
};

// PostgreSQL out of reach is no outcome: the handler asks for another
// delivery, records nothing final, and that delivery picks the task up
// where the first one stopped, never running a completed step again.
TEST_F(AccountHandlersTest, UnreachableDatabaseAsksForAnotherDelivery) {
  const std::string p = R"({"username":"out1"})";
  const std::string task = NewTask(
      {{"create_home_directory", p}, {"create_logs_directory", p}, {"create_ssh_directory", p}});
  OutageQuerier db(pool());
  auto* exec = new ScriptedExecutor();
  // PostgreSQL goes away while the second step runs.
  exec->before = [&](const std::string& line) {
    // Matches the command of the second step, "mkdir -p /home/out1/logs". The command still
    // succeeds, but its completion can no longer be written.
    if (line.ends_with("/logs")) db.down = true;
  };
  UserProvisioningHandler handler(db, std::unique_ptr<exec::Executor>(exec));
  auto st = Provision(handler, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  // The second step keeps the "processing" state written before its command, and the task keeps
  // the 33 of one completed step out of three.
  EXPECT_EQ(StepRows(task),
            "create_home_directory|completed|100|<null>\n"
            "create_logs_directory|processing|50|<null>\n"
            "create_ssh_directory|pending|0|<null>");
  EXPECT_EQ(Progress(task), "processing 33");

  // Not even the first read gets through: nothing is run.
  exec->calls.clear();
  // The hook has to go, or the repeated logs step of the last delivery would take the database
  // down again.
  exec->before = nullptr;
  st = Provision(handler, task);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetryLater(st.error()));
  EXPECT_TRUE(exec->Calls().empty());

  db.down = false;
  st = Provision(handler, task);
  ASSERT_TRUE(st) << st.error().Message();
  // The home directory step is not repeated. The logs step is, since its completion was never
  // recorded; mkdir -p accepts a directory that exists already.
  EXPECT_THAT(exec->Calls(), ElementsAre("mkdir -p /home/out1/logs", "mkdir -p /home/out1/.ssh"));
  EXPECT_EQ(TaskRow(task), "completed|100|<null>|true|true");

  // A deprovisioning that cannot delete the rows comes again too, and the
  // second delivery converges.
  UserDeprovisioningHandler deprov(db, std::make_unique<ScriptedExecutor>());
  const auto ev = MakeEvent(daemon::kEventUserDeprovisioningRequested,
                            {{"user_id", kOwner1}, {"username", "out1"}});
  db.down = true;
  st = deprov.Handle(ev);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetryLater(st.error()));
  // The commands went through but the row is still there, which is why the event has to come
  // again.
  EXPECT_EQ(Query("SELECT count(*) FROM user_provisioning_task"), "1");
  db.down = false;
  ASSERT_TRUE(deprov.Handle(ev));
  EXPECT_EQ(Query("SELECT count(*) FROM user_provisioning_task"), "0");

  // A step that fails while PostgreSQL is away: the failure cannot be
  // recorded, each lost write is logged naming its row, and the event
  // comes again instead of leaving the task "processing" for good.
  const std::string failing = NewTask({{"create_home_directory", p}});
  auto* broken = new ScriptedExecutor();
  // The hook runs before the scripted failure is decided, so the database is already gone when the
  // handler tries to record that failure.
  broken->before = [&](const std::string&) { db.down = true; };
  broken->fail_when = [](const std::string&) { return true; };
  UserProvisioningHandler failing_handler(db, std::unique_ptr<exec::Executor>(broken));
  testing::LogCapture logs;
  st = Provision(failing_handler, failing);
  db.down = false;
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
  const auto lines = logs.Lines();
  const std::string step_id =
      Query("SELECT id FROM user_provisioning_step WHERE task_id = $1", {db::Text(failing)});
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "[ERROR] outcome write failed | table=user_provisioning_step | id=" +
                         step_id + " | write=failed | error=connection refused")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "[ERROR] outcome write failed | table=user_provisioning_task | id=" +
                         failing + " | write=failed | error=connection refused")));
  // The row reads as if the task had never run: no step completed, and the write of the failure
  // was lost.
  EXPECT_EQ(TaskRow(failing), "pending|0|<null>|false|false");
}

// Holds a provisioning run inside its command and checks that a deprovisioning of the same account
// waits for it while one of another account goes through.
TEST_F(AccountHandlersTest, RunsForOneAccountNeverInterleave) {
  const std::string task = NewTask({{"create_home_directory", R"({"username":"busy1"})"}});
  // The provisioning run stops inside its first command until released.
  std::promise<void> entered, release;
  // The first promise tells the test that the command has begun, the second lets it end. The hook
  // may run only once, because a promise accepts a single value; the task therefore has just one
  // step with one command.
  auto released = release.get_future().share();
  auto* prov_exec = new ScriptedExecutor();
  prov_exec->before = [&](const std::string&) {
    entered.set_value();
    released.wait();
  };
  UserProvisioningHandler prov(pool(), std::unique_ptr<exec::Executor>(prov_exec));
  auto* deprov_exec = new ScriptedExecutor();
  UserDeprovisioningHandler deprov(pool(), std::unique_ptr<exec::Executor>(deprov_exec));

  auto prov_run = std::async(std::launch::async, [&] { return Provision(prov, task); });
  // From here on the provisioning run holds the account's lock, so the deprovisioning started next
  // has to wait.
  entered.get_future().wait();
  // Sent for the second owner, so it leaves the first owner's running task alone. Both
  // deprovisionings carry this same user id, yet only this one waits: the runs are kept apart by
  // account name.
  auto same = std::async(std::launch::async, [&] {
    return deprov.Handle(MakeEvent(daemon::kEventUserDeprovisioningRequested,
                                   {{"user_id", kOwner2}, {"username", "busy1"}}));
  });
  // Another account is not held up.
  ASSERT_TRUE(deprov.Handle(MakeEvent(daemon::kEventUserDeprovisioningRequested,
                                      {{"user_id", kOwner2}, {"username", "idle1"}})));
  // Still not finished after the other account has been handled, and the calls checked next show
  // that it has run no command either.
  EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
  EXPECT_THAT(deprov_exec->Calls(), ElementsAre("userdel -f idle1", "rm -rf /home/idle1"));

  release.set_value();
  ASSERT_TRUE(prov_run.get());
  ASSERT_TRUE(same.get());
  // The waiting run issues its commands only after the release, behind those of the other account.
  EXPECT_THAT(deprov_exec->Calls(), ElementsAre("userdel -f idle1", "rm -rf /home/idle1",
                                                "userdel -f busy1", "rm -rf /home/busy1"));
}

}  // namespace
}  // namespace tarnhold::accounts
