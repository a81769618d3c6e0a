// The nginx action handler's payload rules and its answer to an unreachable
// database, against a database that refuses every connection: a bad payload
// must be refused before anything is read, and an unreachable database must
// send the event back for another delivery instead of failing it.
#include "nginx/actions.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/event.h"
#include "support/fake_runner.h"
#include "unit/daemon/log_capture.h"

namespace tarnhold::nginx {
namespace {

// PostgreSQL out of reach, as the pool reports it.
class UnreachableDatabase : public db::Querier {
 public:
  Result<db::Rows> Query(const Context&, std::string_view, const db::Params&) override {
    ++statements;
    return Fail(Error("failed to connect: connection refused", Code::kUnavailable));
  }
  Status ExecScript(const Context&, std::string_view) override {
    ++statements;
    return Fail(Error("failed to connect: connection refused", Code::kUnavailable));
  }
  // Counts queries and scripts alike, so zero proves the handler tried the database by neither
  // route.
  int statements = 0;
};

// The type and ID are fixed, so the events of these tests differ by payload alone.
daemon::Event ActionEvent(nlohmann::json payload) {
  daemon::Event ev;
  ev.Type = std::string(daemon::kEventNginxRuntimeAction);
  ev.ID = "5b0c8f52-52a4-4b1e-9f57-8f0c4f3f3d10";
  ev.Payload = std::move(payload);
  return ev;
}

TEST(NginxActionsHandler, RefusesABadPayloadBeforeReadingAnything) {
  // 8 << 20 is 8388608, the byte count that the shortened message must quote.
  const std::string huge(8 << 20, 'x');
  struct Case {
    const char* name;
    nlohmann::json payload;
    std::string want;
  };
  // An action that is present but not a string counts as missing. An unsupported one is quoted
  // twice, in the prefix and in the reason, and both places are cut to 1024 bytes with the full
  // size added, so a huge payload cannot swell the error.
  const std::vector<Case> cases = {
      {"missing", nlohmann::json::object(), "missing action in payload"},
      {"not a text", {{"action", 1}}, "missing action in payload"},
      {"wrong case", {{"action", "Reload"}}, "nginx action Reload: unsupported action: Reload"},
      {"8 MiB",
       {{"action", huge}},
       "nginx action " + huge.substr(0, 1024) +
           "… (8388608 bytes): unsupported action: " + huge.substr(0, 1024) + "… (8388608 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnreachableDatabase db;
    // The runner would report success, so an empty call list means that no command was attempted,
    // not that one failed.
    FakeRunner runner([](const ProcessOptions&) { return Result<ProcessResult>(Exited(0)); });
    NginxOperationsHandler handler(db, "", runner);
    testing::LogCapture logs;
    auto st = handler.Handle(ActionEvent(c.payload));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(st.error().Is(Code::kInvalidArgument));
    EXPECT_EQ(db.statements, 0) << "nothing is read for a payload that is refused";
    EXPECT_TRUE(runner.calls.empty());
    // This marker is logged after Handle has returned. Once it has shown up, a total of one line
    // means the handler itself logged nothing; counting without the wait could miss a line still
    // on its way.
    log::Line("--settled--");
    ASSERT_TRUE(logs.WaitForCount("--settled--", 1));
    EXPECT_EQ(logs.Lines().size(), 1u) << "nothing is logged before the payload is checked";
  }
}

TEST(NginxActionsHandler, UnreachableDatabaseMeansDeliverAgain) {
  for (const char* action : {"validate", "reload", "restart", "backup"}) {
    SCOPED_TRACE(action);
    UnreachableDatabase db;
    FakeRunner runner([](const ProcessOptions&) { return Result<ProcessResult>(Exited(0)); });
    NginxOperationsHandler handler(db, "", runner);
    // These actions pass the payload check, so the failure comes from the database and must be
    // marked for retry. No command may run before the database has answered.
    auto st = handler.Handle(ActionEvent({{"action", action}, {"triggered_by", "ops"}}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsRetryLater(st.error())) << st.error().Message();
    EXPECT_TRUE(runner.calls.empty()) << "nginx is not touched";
  }
}

}  // namespace
}  // namespace tarnhold::nginx
