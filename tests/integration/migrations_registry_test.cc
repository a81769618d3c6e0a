// The migration registry and dropping every table against a real
// PostgreSQL: the full list on a fresh database, re-runs, status listings,
// failures part-way, the Down scripts, and dropping every table.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "migrations/drop_all.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"
#include "support/schema_catalogue.h"

namespace tarnhold::migrations {
namespace {

using testing::ScratchDatabase;
using testing::schema::RowsText;

// The list as the panel's schema history knows it: order, ids, descriptions.
struct Listed {
  // Both the printed lines and the schema_migrations row use this whole string. The number in
  // front is not unique on its own: two entries start with 018 and two with 002.
  const char* id;
  const char* description;
};
// Position in this vector is the expected run order, and the numeric prefix does not decide it:
// 002_user_sessions comes seventh, after 007_sites. The tests build their expected output from
// these entries, so a migration added to AllMigrations() needs its entry here at the same
// position, with the same description text.
const std::vector<Listed> kExpectedList = {
    {"001_user_account",
     "Create user_account table with core identity, moderation, and resource fields"},
    {"002_roles", "Create roles and permissions tables"},
    {"003_user_role_link", "Add role_id foreign key to user_account"},
    {"004_server_nodes", "Create server_nodes table for node management"},
    {"006_user_plan", "Add plan column to user_account"},
    {"007_sites", "Create sites table for website hosting management"},
    {"002_user_sessions",
     "Create user_sessions table for secure session management with refresh token rotation"},
    {"003_login_audit",
     "Create login_audit table for security event logging and intrusion detection"},
    {"005_password_history",
     "Add password_history column and security constraints to user_account"},
    {"011_traffic_metrics", "Create traffic metrics tables for realtime and historical analytics"},
    {"012_user_provisioning_task", "Create user provisioning task table"},
    {"013_user_provisioning_step", "Create user provisioning step table"},
    {"014_default_server_node", "Insert default server node for local agent"},
    {"015_account_runtime", "Create account_runtime table for system account details"},
    {"016_release_soft_delete_constraints",
     "Release unique constraints on soft-deleted users via partial unique indexes"},
    {"017_nginx_runtimes",
     "Add nginx runtime tables for runtime metadata, metrics, backups, reload events, and managed "
     "sites"},
    {"018_template", "Create templates table for nginx/vhost/app configuration templates"},
    {"018_site_config_status", "Add site configuration status tracking fields"},
    {"019_ssl_certificates", "Create ssl_certificates table to track site TLS certificates"},
    {"020_ssl_provisioning_task", "Create SSL provisioning task table"},
    {"021_ssl_provisioning_step", "Create SSL provisioning step table"},
    {"022_site_backups", "Create site backups table"},
    {"023_site_databases", "Create site MySQL database management tables"},
    {"024_add_account_storage", "Add account storage quota and usage fields to user accounts"},
};

// Collects what the registry prints.
class Capture {
 public:
  // The stream writes through the addresses of buf_ and len_, so both must be initialised before
  // it is opened. Members are initialised in declaration order, which is why file_ is declared
  // last; declared first, the default values could overwrite what open_memstream had stored.
  Capture() : file_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    // Closing comes before freeing because fclose still flushes into the buffer and may move it.
    // After that the buffer belongs to the caller, who has to free it.
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // buf_ and len_ are only up to date after a flush or a close. The stream stays open, so a test
    // can call text() several times, as the status checks do.
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

// A migration with scripts of the test's choosing.
class ScriptMigration : public Migration {
 public:
  ScriptMigration(std::string id, std::string up, std::string down = "")
      : id_(std::move(id)), up_(std::move(up)), down_(std::move(down)) {}
  // Derived from the id so that expected output can be written by hand: id "b" prints as "b - test
  // b".
  std::string Description() const override { return "test " + id_; }
  Status Down(const Context& ctx, db::Tx& tx) const override { return tx.ExecScript(ctx, down_); }
  std::string ID() const override { return id_; }
  // The script runs inside the transaction it is given and does not commit, so whether its changes
  // stay is up to the caller.
  Status Up(const Context& ctx, db::Tx& tx) const override { return tx.ExecScript(ctx, up_); }

 private:
  std::string id_, up_, down_;
};

using List = std::vector<std::unique_ptr<Migration>>;

// Builds a list in the order of the given pairs, each an id and its Up script; the Down script
// keeps its default.
List Scripts(std::vector<std::pair<std::string, std::string>> defs) {
  // A vector of unique_ptr cannot be filled from a braced list, since that would copy the
  // elements, so they are pushed one at a time.
  List list;
  for (auto& [id, up] : defs) list.push_back(std::make_unique<ScriptMigration>(id, up));
  return list;
}

// A standard input that holds exactly `text`.
std::string Query(db::Querier& q, std::string_view sql) {
  // A failed query comes back as text instead of stopping the test, so it shows up in the
  // comparison that follows and cannot be mistaken for an empty result. In the expectations below,
  // columns are joined with "|" and rows with a newline, as in "t|t" and "a\nb\nc".
  auto rows = q.Query(Context::Background(), sql);
  if (!rows) return "query failed: " + rows.error().Message();
  return RowsText(*rows);
}

std::string RecordedIDs(db::Querier& q) {
  // Sorting by time first makes the result show the order in which migrations were recorded; the
  // id only settles equal times.
  return Query(q, "SELECT id FROM schema_migrations ORDER BY applied_at, id");
}

std::string PublicTables(db::Querier& q) {
  // Only the public schema is looked at, so tables in other schemas do not appear here and need
  // their own query.
  return Query(q, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
}

// The full output of a run that starts with no history: two lines for each migration, for instance
// "  [RUN]  002_roles - Create roles and permissions tables" and then "  [OK]   002_roles applied
// successfully".
std::string RunLines() {
  std::string out;
  for (const auto& m : kExpectedList) {
    out += fmt::format("  [RUN]  {} - {}\n  [OK]   {} applied successfully\n", m.id, m.description,
                       m.id);
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so each test gets its own empty database
// and no history carries over from one to the next.
class RegistryTest : public ::testing::Test {
 protected:
  // Both the skip and a failed ASSERT_TRUE here keep the test body from running, which is why
  // pool() can dereference db_ without a check.
  void SetUp() override {
    if (!testing::HavePostgres())
      GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
    db_ = ScratchDatabase::Create();
    ASSERT_TRUE(db_);
  }
  db::Pool& pool() { return db_->pool(); }

  std::unique_ptr<ScratchDatabase> db_;
  const Context ctx_ = Context::Background();
};

TEST_F(RegistryTest, FreshDatabaseAppliesTheWholeListInOrderThenSkipsIt) {
  Capture first;
  // Taken before the run, as the reference for the recorded times below.
  auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), first.file()).Up(ctx_));
  EXPECT_EQ(first.text(), RunLines());

  // Each id recorded once, in list order, stamped with the current UTC time.
  std::string want_ids;
  for (const auto& m : kExpectedList)
    want_ids += (want_ids.empty() ? "" : "\n") + std::string(m.id);
  EXPECT_EQ(RecordedIDs(pool()), want_ids);
  auto stamps =
      pool().Query(ctx_, "SELECT min(applied_at), max(applied_at) FROM schema_migrations");
  ASSERT_TRUE(stamps);
  auto earliest = stamps->GetTime(0, 0);
  auto latest = stamps->GetTime(0, 1);
  ASSERT_TRUE(earliest && latest);
  // The difference may go either way because the database keeps its own clock. One minute is still
  // tight enough to catch a wrong zone: the TIMESTAMP column stores none, so local time written at
  // UTC+2 would be 120 minutes off.
  EXPECT_LE(std::chrono::abs(*earliest - started), std::chrono::minutes(1));
  EXPECT_LE(*latest - *earliest, std::chrono::minutes(1));

  // This is a new registry object over the same database, so what it knows about applied
  // migrations can only come from schema_migrations.
  Capture second;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), second.file()).Up(ctx_));
  std::string skips;
  for (const auto& m : kExpectedList) skips += fmt::format("  [SKIP] {} - already applied\n", m.id);
  EXPECT_EQ(second.text(), skips);

  // Status lists the applied ones oldest first with RFC 3339 UTC times.
  Capture status;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), status.file()).Status(ctx_));
  std::string want = "Applied migrations:\n";
  for (const auto& m : kExpectedList) {
    want += fmt::format("  ✓ {} (TIME)\n", m.id);
  }
  want += "\nAvailable migrations:\n";
  for (const auto& m : kExpectedList) want += fmt::format("  • {} - {}\n", m.id, m.description);
  // The times differ on each run, so they are masked before comparing. The pattern accepts only
  // whole seconds followed by Z: "(2026-12-15T11:20:03Z)" becomes "(TIME)", while a fraction or a
  // numeric offset would stay in the text and fail the comparison.
  std::string got = std::regex_replace(
      status.text(), std::regex(R"(\((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\))"), "(TIME)");
  EXPECT_EQ(got, want);
  // Masking hides the actual values, so this ties the printed text back to a time that is really
  // stored.
  EXPECT_NE(status.text().find(FormatRFC3339(*earliest)), std::string::npos) << status.text();
}

TEST_F(RegistryTest, StatusOnNeverMigratedDatabaseCreatesTableAndListsEverythingAvailable) {
  Capture out;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), out.file()).Status(ctx_));
  std::string want = "Applied migrations:\n\nAvailable migrations:\n";
  for (const auto& m : kExpectedList) want += fmt::format("  • {} - {}\n", m.id, m.description);
  EXPECT_EQ(out.text(), want);
  // The history table being the only one shows that Status ran none of the migrations it listed.
  EXPECT_EQ(PublicTables(pool()), "schema_migrations");
  const testing::schema::TableShape history_table = {
      "schema_migrations",
      {"id varchar(255) NOT NULL", "applied_at timestamp NOT NULL DEFAULT now()"},
      {"UNIQUE INDEX schema_migrations_pkey (id)"},
      {"schema_migrations_pkey PRIMARY KEY (id)"},
      {}};
  testing::schema::ExpectShapes(pool(), {history_table});
}

TEST_F(RegistryTest, StatusShowsRecordsOutsideTheList) {
  // The table is created by hand, before a registry has touched this database, and its one record
  // has an id that the list below does not contain.
  ASSERT_TRUE(pool().ExecScript(
      ctx_,
      "CREATE TABLE schema_migrations (id VARCHAR(255) PRIMARY KEY, "
      "applied_at TIMESTAMP NOT NULL DEFAULT NOW());"
      "INSERT INTO schema_migrations VALUES ('999_panel_only', '2026-12-15 11:20:03.25')"));
  Capture out;
  ASSERT_TRUE(NewRegistry(pool(), Scripts({{"a", "SELECT 1"}}), out.file()).Status(ctx_));
  // Applied migrations come from the table and available ones from the list, with no matching
  // between them. The stored 11:20:03.25 is printed as 11:20:03Z, without its fraction.
  EXPECT_EQ(out.text(),
            "Applied migrations:\n  ✓ 999_panel_only (2026-12-15T11:20:03Z)\n"
            "\nAvailable migrations:\n  • a - test a\n");
}

// Each case starts from a fresh database prepared by `setup`; the list is
// a, b, c where `b_up` decides how b behaves.
TEST_F(RegistryTest, FirstFailureEndsTheRunAndKeepsEarlierMigrations) {
  struct Case {
    const char* name;
    // Run before the registry sees the database; an empty string means no preparation.
    const char* setup;
    const char* b_up;
    const char* error;  // the whole message
    const char* output;
    // The ids left in schema_migrations after the failed run.
    const char* recorded;
  };
  // One case for each step that can fail, recognisable by the first word of the message. With
  // "up", the script creates t_b and then breaks. With "record", the script succeeds but the CHECK
  // constraint refuses the row for b, so t_b must vanish as well: script and record stand or fall
  // together. With "check", the integer id column makes the lookup of "a" fail, before a [RUN]
  // line is printed.
  const Case cases[] = {
      {"broken script", "", "CREATE TABLE t_b (id INT); SELECT * FROM missing_table",
       "up b: ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)",
       "  [RUN]  a - test a\n  [OK]   a applied successfully\n  [RUN]  b - test b\n", "a"},
      {"record refused",
       "CREATE TABLE schema_migrations (id VARCHAR(255) PRIMARY KEY, "
       "applied_at TIMESTAMP NOT NULL DEFAULT NOW(), CONSTRAINT no_b CHECK (id <> 'b'))",
       "CREATE TABLE t_b (id INT)",
       "record b: ERROR: new row for relation \"schema_migrations\" violates check constraint "
       "\"no_b\" (SQLSTATE 23514)",
       "  [RUN]  a - test a\n  [OK]   a applied successfully\n  [RUN]  b - test b\n", "a"},
      {"check fails", "CREATE TABLE schema_migrations (id INT PRIMARY KEY, applied_at TIMESTAMP)",
       "CREATE TABLE t_b (id INT)",
       "check a: ERROR: invalid input syntax for type integer: \"a\" (SQLSTATE 22P02)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case, because t_a and the history table left by one case would get in
    // the way of the next.
    auto db = ScratchDatabase::Create();
    ASSERT_TRUE(db);
    if (*c.setup) {
      ASSERT_TRUE(db->pool().ExecScript(ctx_, c.setup));
    }
    Capture out;
    // The registry keeps a schema_migrations table that already exists, which is how the altered
    // tables from the setup scripts take effect.
    auto st = NewRegistry(db->pool(),
                          Scripts({{"a", "CREATE TABLE t_a (id INT)"},
                                   {"b", c.b_up},
                                   {"c", "CREATE TABLE t_c (id INT)"}}),
                          out.file())
                  .Up(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(out.text(), c.output);
    // Ordered by id alone, which works for both the text and the integer form of the column.
    EXPECT_EQ(Query(db->pool(), "SELECT id FROM schema_migrations ORDER BY id"), c.recorded);
    // The failing migration leaves nothing behind and later ones never ran.
    EXPECT_EQ(Query(db->pool(), "SELECT to_regclass('t_b') IS NULL, to_regclass('t_c') IS NULL"),
              "t|t");
  }
}

TEST_F(RegistryTest, CanceledContextFailsBeforeAnyMigration) {
  auto [ctx, cancel] = ctx_.WithCancel();
  // Cancelled before Up is called, so the first database step, creating the history table, is
  // already refused. That explains both the message and the empty output.
  cancel();
  Capture out;
  auto st = NewRegistry(pool(), Scripts({{"a", "CREATE TABLE t_a (id INT)"}}), out.file()).Up(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "create migration table: context canceled");
  EXPECT_EQ(out.text(), "");
}

TEST_F(RegistryTest, RerunAfterFailureResumesAtTheFailedMigration) {
  Capture failed;
  // Leaves a applied and recorded, while b is rolled back and has no record.
  ASSERT_FALSE(NewRegistry(pool(),
                           Scripts({{"a", "CREATE TABLE t_a (id INT)"},
                                    {"b", "SELECT * FROM missing_table"}}),
                           failed.file())
                   .Up(ctx_));
  Capture out;
  // Migrations are matched by id, not by script: b has a different script now and still counts as
  // not applied. Running a again would fail, because t_a already exists.
  ASSERT_TRUE(NewRegistry(pool(),
                          Scripts({{"a", "CREATE TABLE t_a (id INT)"},
                                   {"b", "CREATE TABLE t_b (id INT)"},
                                   {"c", "CREATE TABLE t_c (id INT)"}}),
                          out.file())
                  .Up(ctx_));
  EXPECT_EQ(out.text(),
            "  [SKIP] a - already applied\n"
            "  [RUN]  b - test b\n  [OK]   b applied successfully\n"
            "  [RUN]  c - test c\n  [OK]   c applied successfully\n");
  EXPECT_EQ(RecordedIDs(pool()), "a\nb\nc");
}

// The Down scripts undo the list when run newest first: no table is left
// but the registry's own, no function of the schema survives (extension
// members aside), and the whole list applies again afterwards.
TEST_F(RegistryTest, DownsInReverseOrderEmptyTheSchema) {
  Capture out;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), out.file()).Up(ctx_));

  List list = AllMigrations();
  // Newest first, because later migrations build on earlier ones: 003_user_role_link ties
  // user_account to roles, so it has to be undone before either table goes.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    SCOPED_TRACE((*it)->ID());
    // Each Down is called directly in a transaction of its own and committed before the next, so
    // each works on the schema its predecessor left behind.
    auto tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx);
    auto st = (*it)->Down(ctx_, *tx);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(tx->Commit(ctx_));
  }
  EXPECT_EQ(PublicTables(pool()), "schema_migrations");
  // PostgreSQL marks members of an extension with deptype 'e' in pg_depend. If a function is left
  // over, its name appears in the failed comparison.
  EXPECT_EQ(Query(pool(),
                  "SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                  "WHERE n.nspname = 'public' AND NOT EXISTS (SELECT 1 FROM pg_depend d "
                  "WHERE d.objid = p.oid AND d.deptype = 'e') ORDER BY 1"),
            "");

  // Calling Down directly does not touch the history. With the records still there, the next Up
  // would print [SKIP] for the whole list and create nothing.
  ASSERT_TRUE(pool().ExecScript(ctx_, "DELETE FROM schema_migrations"));
  Capture again;
  auto st = NewRegistry(pool(), AllMigrations(), again.file()).Up(ctx_);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(again.text(), RunLines());
}

TEST_F(RegistryTest, DropAllTablesEmptiesPublicOnly) {
  Capture out;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), out.file()).Up(ctx_));
  // These tables come from no migration, so a fixed list of names would miss them. The second name
  // needs quoting because of its capitals, spaces and semicolon. The tables in the other schemas
  // share names with tables in public, so a drop that hit the wrong schema would show.
  ASSERT_TRUE(
      pool().ExecScript(ctx_,
                        "CREATE TABLE made_by_hand (id INT);"
                        "CREATE TABLE \"Odd Name; DROP\" (id INT);"
                        "CREATE SCHEMA keep;"
                        "CREATE TABLE keep.made_by_hand (id INT);"
                        // A schema named after the user comes before public on the default
                        // search path, so an unqualified DROP would hit its table.
                        "DO $$ BEGIN EXECUTE format('CREATE SCHEMA %I', current_user); END $$;"
                        "DO $$ BEGIN EXECUTE format('CREATE TABLE %I.user_account (id INT)', "
                        "current_user); END $$;"));

  ASSERT_TRUE(DropAllTables(ctx_, pool()));
  EXPECT_EQ(PublicTables(pool()), "");
  // The name of the database user varies, so it is replaced by USER. The "C" collation compares
  // bytes and puts capitals first, which fixes USER ahead of keep; other collations could turn
  // them round.
  EXPECT_EQ(Query(pool(),
                  "SELECT t FROM (SELECT replace(schemaname, current_user, 'USER') || '.' || "
                  "tablename AS t FROM pg_tables WHERE schemaname IN ('keep', current_user)) s "
                  "ORDER BY t COLLATE \"C\""),
            "USER.user_account\nkeep.made_by_hand");
  // Functions stay; the migrations replace them when they run again.
  EXPECT_EQ(Query(pool(), "SELECT to_regproc('public.trigger_set_timestamp') IS NOT NULL"), "t");

  // This schema has to go before the migrations run again, or unqualified names would resolve to
  // it ahead of public and meet the user_account table left there.
  ASSERT_TRUE(pool().ExecScript(
      ctx_, "DO $$ BEGIN EXECUTE format('DROP SCHEMA %I CASCADE', current_user); END $$"));

  // The history table was in public and was dropped with the rest, so the list runs in full and
  // prints no [SKIP].
  Capture again;
  ASSERT_TRUE(NewRegistry(pool(), AllMigrations(), again.file()).Up(ctx_));
  EXPECT_EQ(again.text(), RunLines());
}

}  // namespace
}  // namespace tarnhold::migrations
