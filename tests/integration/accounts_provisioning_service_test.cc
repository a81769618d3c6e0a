/*
 * Checks the user and SSL provisioning services against a migrated PostgreSQL schema: how steps
 * are read, which columns a status change writes, and how database errors reach the caller. The
 * fixture seeds one task with one step for users and one for sites. The status tests put a row
 * into a known state by SQL, call the service, then compare the row, flattened to one string by
 * Columns(), with the expected text. Stamps are judged against a fixed old time, so results do not
 * depend on the clock. The table-driven tests reset the row before each case, because their cases
 * share it.
 */
#include "accounts/provisioning_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/schema_catalogue.h"

namespace tarnhold::accounts {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// These ids are repeated as literals in the SQL of SetUp(), so a change here must be made there
// too.
constexpr const char* kUserTask = "00000000-0000-0000-0000-0000000000e1";
constexpr const char* kSslTask = "00000000-0000-0000-0000-0000000000f1";
constexpr const char* kUserStep = "00000000-0000-0000-0000-0000000001e1";
constexpr const char* kSslStep = "00000000-0000-0000-0000-0000000001f1";
// Well-formed as a UUID but matching no task or step, so a lookup reaches the table instead of
// failing while the id is parsed.
constexpr const char* kMissing = "00000000-0000-0000-0000-00000000dead";
// A time no statement of the services writes: shows whether a stamp moved.
constexpr const char* kOldStamp = "2000-01-01 00:00:00";

// Gives each test the same starting rows: a user task and an SSL task, each with a single step of
// order 1. Tests that update a step table without a WHERE clause rely on that single row.
class ProvisioningServiceTest : public testing::schema::MigratedSchemaTest {
 protected:
  void SetUp() override {
    MigratedSchemaTest::SetUp();
    // A skip or fatal failure in the base SetUp() returns from that function alone, so it has to
    // be checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The deletes run from the dependent tables towards user_account, so that rows left by an
    // earlier test do not collide with the fixed ids. The shared seed must come before the task
    // inserts, which refer to user a1 and site c1. Step tables are not cleared by name: their old
    // rows have to disappear along with their tasks.
    ASSERT_TRUE(pool().ExecScript(ctx_, std::string(R"sql(
DELETE FROM ssl_provisioning_task; DELETE FROM user_provisioning_task; DELETE FROM sites;
DELETE FROM server_nodes; DELETE FROM user_account;)sql") +
                                            testing::schema::kAccountsNodeSiteSeed +
                                            R"sql(
INSERT INTO user_provisioning_task (id, user_id) VALUES
  ('00000000-0000-0000-0000-0000000000e1', '00000000-0000-0000-0000-0000000000a1');
INSERT INTO ssl_provisioning_task (id, site_id) VALUES
  ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-0000000000c1');
INSERT INTO user_provisioning_step (id, task_id, step_key, step_name, step_order) VALUES
  ('00000000-0000-0000-0000-0000000001e1', '00000000-0000-0000-0000-0000000000e1', 'k', 'K', 1);
INSERT INTO ssl_provisioning_step (id, task_id, step_key, step_name, step_order) VALUES
  ('00000000-0000-0000-0000-0000000001f1', '00000000-0000-0000-0000-0000000000f1', 'k', 'K', 1);
)sql"));
  }

  db::Pool& pool() { return db_->pool(); }

  // Must return void because ASSERT_TRUE does a plain return. A failed statement is therefore
  // recorded as fatal but leaves only this helper; the calling test carries on.
  void Exec(const std::string& sql) {
    auto r = pool().Exec(ctx_, sql);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // "status|progress|started|completed|error|output" where a stamp reads
  // "-" when NULL, "old" when it still holds kOldStamp and "now" otherwise.
  std::string Columns(const std::string& table, const std::string& id) {
    // The output log is read from step tables only, so a step gives six fields and a task five.
    // The choice rests on the table name's suffix.
    const bool step = table.ends_with("_step");
    // concat_ws leaves out NULL arguments, which would shift the later fields, hence the '-' and
    // '<null>' markers. The table name is joined into the text because SQL parameters can carry
    // values but not identifiers.
    auto rows = pool().Query(
        ctx_,
        "SELECT concat_ws('|', status, progress,"
        " CASE WHEN started_at IS NULL THEN '-' WHEN started_at = $2::timestamp THEN 'old'"
        "  ELSE 'now' END,"
        " CASE WHEN completed_at IS NULL THEN '-' WHEN completed_at = $2::timestamp THEN 'old'"
        "  ELSE 'now' END,"
        " COALESCE(error_message, '<null>')" +
            std::string(step ? ", COALESCE(output_log, '<null>')" : "") + ") FROM " + table +
            " WHERE id = $1",
        {db::Text(id), db::Text(kOldStamp)});
    // Failures come back as text, so the caller's EXPECT_EQ prints the reason beside the expected
    // columns.
    if (!rows) return "error: " + rows.error().Message();
    if (rows->empty()) return "no row";
    return std::string(rows->Get(0, 0));
  }

  const Context ctx_ = Context::Background();
};

// Both services read steps the same way; only the table differs.
struct StepSource {
  const char* name;
  const char* table;
  const char* task;
  // Hides the service type behind one signature, so a single test body can run against both.
  std::function<Result<std::vector<ProvisioningStep>>(db::Pool&, std::string_view)> get;
};

std::vector<StepSource> Sources() {
  return {
      {"user", "user_provisioning_step", kUserTask,
       [](db::Pool& p, std::string_view id) {
         return ProvisioningService(p).GetStepsByTaskID(Context::Background(), id);
       }},
      {"ssl", "ssl_provisioning_step", kSslTask,
       [](db::Pool& p, std::string_view id) {
         return SslProvisioningService(p).GetStepsByTaskID(Context::Background(), id);
       }},
  };
}

TEST_F(ProvisioningServiceTest, StepsComeBackInOrderWithObjectPayloadsOnly) {
  for (const auto& src : Sources()) {
    SCOPED_TRACE(src.name);
    const std::string t = src.table;
    // Removes the seeded step too; otherwise five rows would come back instead of four.
    Exec("DELETE FROM " + t);
    // Stored out of order; payloads: an object, NULL, an array, a string.
    Exec("INSERT INTO " + t +
         " (task_id, step_key, step_name, step_order, status, payload) VALUES"
         " ('" +
         src.task +
         "', 'c', 'C', 3, 'failed', '\"text\"'),"
         " ('" +
         src.task +
         "', 'a', 'A', 1, 'pending', '{\"username\":\"u1\",\"n\":2}'),"
         " ('" +
         src.task +
         "', 'b', 'B', 2, 'completed', NULL),"
         " ('" +
         src.task + "', 'd', 'D', 4, 'pending', '[1,2]')");
    auto steps = src.get(pool(), src.task);
    ASSERT_TRUE(steps) << steps.error().Message();
    ASSERT_EQ(steps->size(), 4u);
    std::vector<std::string> keys;
    for (const auto& s : *steps) {
      // Packs key, order and status into one string, e.g. "a" + "1" + ":" + "pending", so that one
      // ordered match checks sequence and contents together.
      keys.push_back(s.StepKey + std::to_string(s.StepOrder) + ":" + s.Status);
      EXPECT_EQ(s.TaskID, src.task);
      // The inserts give no id, so the table has to supply one; a UUID in text form is 32 hex
      // digits plus 4 hyphens.
      EXPECT_EQ(s.ID.size(), 36u);
    }
    EXPECT_THAT(keys,
                ::testing::ElementsAre("a1:pending", "b2:completed", "c3:failed", "d4:pending"));
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(nlohmann::json((*steps)[0].Payload),
              nlohmann::json::parse(R"({"username":"u1","n":2})"));
    // In step order these are the NULL, the string and the array: a payload that is not an object
    // reads as empty and does not fail the whole call.
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE((*steps)[i].Payload.empty()) << i;

    // No steps, and ids the server cannot read as a UUID.
    auto none = src.get(pool(), kMissing);
    // A task without steps is a success with an empty list, unlike the malformed ids below, which
    // are errors.
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_TRUE(none->empty());
    for (const char* bad : {"not-a-uuid", ""}) {
      auto err = src.get(pool(), bad);
      ASSERT_FALSE(err) << bad;
      // Only the start is matched, because the server's message goes on to quote the offending id.
      EXPECT_THAT(err.error().Message(), StartsWith("ERROR: invalid input syntax for type uuid"));
    }
  }
}

// This call takes no progress argument: the status decides it, with 50 for processing, 100 for
// completed and 0 for failed, while "skipped" leaves the stored 7. The error text is written for
// "failed" alone, where nullopt clears the column to NULL. Unlike the SSL variant, "processing"
// overwrites a started_at that is already set.
TEST_F(ProvisioningServiceTest, UserStepStatusForms) {
  struct Case {
    const char* status;
    std::optional<std::string> error_text;
    const char* want;
  };
  // Before each call: status pending, progress 7, both stamps old, an error
  // text from an earlier run.
  const std::vector<Case> cases = {
      {"processing", "ignored", "processing|50|now|old|earlier|<null>"},
      {"completed", "ignored", "completed|100|old|now|earlier|<null>"},
      {"failed", "boom", "failed|0|old|now|boom|<null>"},
      {"failed", std::nullopt, "failed|0|old|now|<null>|<null>"},
      {"skipped", "ignored", "skipped|7|old|old|earlier|<null>"},
  };
  ProvisioningService svc(pool());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.error_text.value_or("<none>"));
    // Without this reset a case would inherit the previous one's values: "skipped" would show
    // progress 0 from the "failed" before it instead of 7.
    Exec(std::string("UPDATE user_provisioning_step SET status = 'pending', progress = 7, "
                     "started_at = '") +
         kOldStamp + "', completed_at = '" + kOldStamp + "', error_message = 'earlier'");
    ASSERT_TRUE(svc.UpdateStepStatus(ctx_, kUserStep, c.status, c.error_text));
    EXPECT_EQ(Columns("user_provisioning_step", kUserStep), c.want);
  }
}

// Here the caller passes the progress, and it is stored as given except for "completed", which
// turns 40 into 100. Output is kept for "completed" and ignored for the other statuses; error text
// is kept for "failed" only. A status without special handling, such as "retrying", changes just
// status and progress.
TEST_F(ProvisioningServiceTest, SslStepStatusForms) {
  struct Case {
    const char* status;
    int progress;
    const char* output;
    std::optional<std::string> error_text;
    const char* want;
  };
  const std::vector<Case> cases = {
      // started_at is stamped only when none is stored yet.
      {"processing", 30, "ignored", "ignored", "processing|30|old|old|earlier|<null>"},
      {"completed", 40, "", "ignored", "completed|100|old|now|earlier|<null>"},
      {"completed", 40, "issued", std::nullopt, "completed|100|old|now|earlier|issued"},
      {"failed", 20, "ignored", "lego failed", "failed|20|old|now|lego failed|<null>"},
      {"failed", 20, "", std::nullopt, "failed|20|old|now|<null>|<null>"},
      {"retrying", 10, "ignored", "ignored", "retrying|10|old|old|earlier|<null>"},
  };
  SslProvisioningService svc(pool());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.output);
    // output_log is cleared as well, or the "issued" stored by the third case would show up in the
    // "failed" cases after it.
    Exec(std::string("UPDATE ssl_provisioning_step SET status = 'pending', progress = 7, "
                     "output_log = NULL, started_at = '") +
         kOldStamp + "', completed_at = '" + kOldStamp + "', error_message = 'earlier'");
    ASSERT_TRUE(svc.UpdateStepStatus(ctx_, kSslStep, c.status, c.progress, c.output, c.error_text));
    EXPECT_EQ(Columns("ssl_provisioning_step", kSslStep), c.want);
  }
  // The first "processing" of a fresh step stamps started_at.
  Exec("UPDATE ssl_provisioning_step SET started_at = NULL");
  ASSERT_TRUE(svc.UpdateStepStatus(ctx_, kSslStep, "processing", 5, "", std::nullopt));
  // The "old" and "earlier" fields are left from the loop's last reset, since "retrying" touched
  // neither; "processing" does not clear a previous completion stamp or error.
  EXPECT_EQ(Columns("ssl_provisioning_step", kSslStep), "processing|5|now|old|earlier|<null>");
}

// One list of expectations serves both task tables, so the two services must treat task rows
// alike. As with SSL steps, a started_at already stored survives "processing".
TEST_F(ProvisioningServiceTest, TaskStatusFormsInBothTables) {
  struct Case {
    const char* status;
    int progress;
    std::optional<std::string> error_text;
    const char* want;
  };
  // Before each call: started_at as given by `fresh`, completed_at old, an
  // earlier error text.
  const std::vector<Case> cases = {
      {"processing", 33, "ignored", "processing|33|old|old|earlier"},
      {"completed", 100, "ignored", "completed|100|old|now|earlier"},
      {"failed", 0, "step x failed: boom", "failed|0|old|now|step x failed: boom"},
      {"failed", 0, std::nullopt, "failed|0|old|now|<null>"},
      {"queued", 10, "ignored", "queued|10|old|old|earlier"},
  };
  using Update = std::function<Status(std::string_view, std::string_view, int,
                                      const std::optional<std::string>&)>;
  ProvisioningService user(pool());
  SslProvisioningService ssl(pool());
  // The generic lambdas bring two unrelated service classes to one call shape. They capture the
  // services by reference, so both must outlive this list.
  const std::vector<std::tuple<const char*, const char*, Update>> tables = {
      {"user_provisioning_task", kUserTask,
       [&](auto id, auto st, int p, const auto& e) {
         return user.UpdateTaskStatus(ctx_, id, st, p, e);
       }},
      {"ssl_provisioning_task", kSslTask,
       [&](auto id, auto st, int p, const auto& e) {
         return ssl.UpdateTaskStatus(ctx_, id, st, p, e);
       }},
  };
  for (const auto& [table, id, update] : tables) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(table) + " " + c.status);
      Exec(std::string("UPDATE ") + table +
           " SET status = 'pending', progress = 0, started_at = '" + kOldStamp +
           "', completed_at = '" + kOldStamp + "', error_message = 'earlier'");
      ASSERT_TRUE(update(id, c.status, c.progress, c.error_text));
      EXPECT_EQ(Columns(table, id), c.want);
    }
    // A task's first "processing" stamps started_at.
    Exec(std::string("UPDATE ") + table + " SET started_at = NULL");
    ASSERT_TRUE(update(id, "processing", 14, std::nullopt));
    // The nullopt passed with "processing" does not clear the error: "earlier" remains from the
    // reset before the "queued" case.
    EXPECT_EQ(Columns(table, id), "processing|14|now|old|earlier");
  }
}

// An update that matches no row counts as success, so a caller cannot learn from the status that
// an id was unknown. Values the schema refuses come back as the server's own message with its
// SQLSTATE.
TEST_F(ProvisioningServiceTest, UnknownIdsChangeNothingAndServerErrorsComeBackUnchanged) {
  ProvisioningService user(pool());
  SslProvisioningService ssl(pool());
  const std::string user_before = Columns("user_provisioning_step", kUserStep);
  const std::string task_before = Columns("user_provisioning_task", kUserTask);
  EXPECT_TRUE(user.UpdateStepStatus(ctx_, kMissing, "failed", "x"));
  EXPECT_TRUE(user.UpdateTaskStatus(ctx_, kMissing, "completed", 100, std::nullopt));
  EXPECT_TRUE(ssl.UpdateStepStatus(ctx_, kMissing, "completed", 100, "out", std::nullopt));
  EXPECT_TRUE(ssl.UpdateTaskStatus(ctx_, kMissing, "failed", 0, "x"));
  EXPECT_EQ(Columns("user_provisioning_step", kUserStep), user_before);
  EXPECT_EQ(Columns("user_provisioning_task", kUserTask), task_before);

  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* want;
  };
  // The accepted words differ by table: "skipped" is refused here for an SSL task, though a user
  // step takes it. SQLSTATE 23514 is a check violation; 22P02 is text that cannot be converted to
  // the column's type.
  const std::vector<Case> cases = {
      {"task progress over 100",
       [&] { return user.UpdateTaskStatus(ctx_, kUserTask, "processing", 101, std::nullopt); },
       "ERROR: new row for relation \"user_provisioning_task\" violates check constraint "
       "\"user_provisioning_task_progress_check\" (SQLSTATE 23514)"},
      {"task status outside the vocabulary",
       [&] { return ssl.UpdateTaskStatus(ctx_, kSslTask, "skipped", 0, std::nullopt); },
       "ERROR: new row for relation \"ssl_provisioning_task\" violates check constraint "
       "\"ssl_provisioning_task_status_check\" (SQLSTATE 23514)"},
      {"step status outside the vocabulary",
       [&] { return user.UpdateStepStatus(ctx_, kUserStep, "partial", std::nullopt); },
       "ERROR: new row for relation \"user_provisioning_step\" violates check constraint "
       "\"user_provisioning_step_status_check\" (SQLSTATE 23514)"},
      {"ssl step progress below 0",
       [&] { return ssl.UpdateStepStatus(ctx_, kSslStep, "processing", -1, "", std::nullopt); },
       "ERROR: new row for relation \"ssl_provisioning_step\" violates check constraint "
       "\"ssl_provisioning_step_progress_check\" (SQLSTATE 23514)"},
      {"step id not a uuid",
       [&] { return user.UpdateStepStatus(ctx_, "nope", "completed", std::nullopt); },
       "ERROR: invalid input syntax for type uuid: \"nope\" (SQLSTATE 22P02)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    // The whole message is compared, including table and constraint names, so renaming a
    // constraint in a migration means changing these texts.
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(ProvisioningServiceTest, RemovePayloadKeyDropsOnlyThatKey) {
  Exec(R"(UPDATE user_provisioning_step SET payload = '{"username":"u1","password":"pw"}')");
  ProvisioningService svc(pool());
  ASSERT_TRUE(svc.RemovePayloadKey(ctx_, kUserStep, "password"));
  auto steps = svc.GetStepsByTaskID(ctx_, kUserTask);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(nlohmann::json((*steps)[0].Payload), nlohmann::json::parse(R"({"username":"u1"})"));

  // With no payload there is no key to remove; the call must still succeed and leave the column
  // NULL, not turn it into an empty object.
  Exec("UPDATE user_provisioning_step SET payload = NULL");
  ASSERT_TRUE(svc.RemovePayloadKey(ctx_, kUserStep, "password"));
  // Read by direct SQL because GetStepsByTaskID gives an empty Payload for NULL, which would hide
  // the difference from a stored empty object.
  auto rows = pool().Query(ctx_, "SELECT payload IS NULL FROM user_provisioning_step");
  ASSERT_TRUE(rows);
  // "t" is PostgreSQL's text form of true.
  EXPECT_EQ(rows->Get(0, 0), "t");
}

}  // namespace
}  // namespace tarnhold::accounts
