// Helpers for the schema suites: a scratch database migrated to the full
// schema, a compact listing of what the catalogue holds for a table (one line
// per column, index, constraint and trigger) to compare with an expected
// shape, a table-driven runner for the rules the schema enforces that reads
// each statement's outcome as "ok" or its SQLSTATE plus the name of the
// constraint that refused it, the seed rows the suites build on, and the
// check that a list of migrations' Down scripts undo their Up.
//
// Thread safety: single-threaded test helpers. MigratedSchemaTest keeps one
// database for the suite that is running; suites never run at once.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "migrations/migration.h"
#include "support/pg_fixture.h"

namespace tarnhold::testing::schema {

// What the catalogue must hold for one table. Columns are in table order as
// "name type[ NOT NULL][ DEFAULT expr]"; indexes as "[UNIQUE ]INDEX name
// (keys)[ WHERE pred]" (the access method is printed when it is not btree);
// constraints as "name definition"; triggers as "name timing event FOR EACH
// ROW function()". Everything is printed as PostgreSQL prints it back, with
// the type names shortened to varchar, timestamp and timestamptz, and the
// casts to varchar, text and text[] dropped from CHECK expressions.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
  std::vector<std::string> constraints;
  std::vector<std::string> triggers;
};

// The listing of the trigger that keeps `table`.updated_at current.
std::string TimestampTrigger(const std::string& table);

// The parts of one table's listing, each empty when the table is missing.
// Columns come in table order, the rest by name.
std::vector<std::string> DumpColumns(db::Querier& q, const std::string& table);
std::vector<std::string> DumpIndexes(db::Querier& q, const std::string& table);
std::vector<std::string> DumpConstraints(db::Querier& q, const std::string& table);
std::vector<std::string> DumpTriggers(db::Querier& q, const std::string& table);

bool TableExists(db::Querier& q, const std::string& table);

// Checks that each table exists and that its columns (in order), indexes,
// constraints and triggers are exactly those of its shape.
void ExpectShapes(db::Querier& q, const std::vector<TableShape>& shapes);

// The rows of a result: columns joined by "|", rows by "\n", NULL printed as
// "NULL".
std::string RowsText(const db::Rows& rows);

// A scratch database with every migration applied and the outcome probe the
// case runner uses. nullptr when no test server is configured, and also
// after a recorded failure when the database cannot be prepared.
std::unique_ptr<ScratchDatabase> MigratedDatabase();

// One rule of the schema: `setup` (a script that must succeed) runs after
// the seed rows, then `statement` (one or more statements) must end as
// `want`: "ok", or "SQLSTATE constraint_name" (just "SQLSTATE" for errors
// that name no constraint); its effects are undone when it fails. When
// `check` is given, that query's rows (as RowsText prints them) must then
// equal `check_want`.
struct Case {
  std::string name;
  std::string setup;
  std::string statement;
  std::string want;
  std::string check = {};
  std::string check_want = {};
};

// Runs every case in a transaction of its own that is always rolled back, so
// cases never see each other's rows. `seed` may be empty. Failures name the
// case.
void RunCases(db::Pool& pool, const std::string& seed, const std::vector<Case>& cases);

// Runs one migration's Up or Down script in `tx`, failing the test on error.
void RunScript(db::Tx& tx, const migrations::MigrationDef& def, bool up);

// Seed rows the suites build on: two accounts (...a1 "owner1", ...a2 "owner2"),
// one server node (...b1 "node1") and one site of the first account (...c1
// "one.example").
inline constexpr const char* kAccountsNodeSiteSeed = R"sql(
INSERT INTO user_account (id, username, password_hash, plan) VALUES
  ('00000000-0000-0000-0000-0000000000a1', 'owner1', 'x', 'free'),
  ('00000000-0000-0000-0000-0000000000a2', 'owner2', 'x', 'free');
INSERT INTO server_nodes (id, hostname, ip_address) VALUES
  ('00000000-0000-0000-0000-0000000000b1', 'node1', '10.0.0.1');
INSERT INTO sites (id, domain, owner_id, stack, docroot, log_dir) VALUES
  ('00000000-0000-0000-0000-0000000000c1', 'one.example',
   '00000000-0000-0000-0000-0000000000a1', 'php', '/srv/one', '/var/log/one');
)sql";

// Called after each Down script with the migration it undid, to check what
// that step leaves behind.
using AfterDown = std::function<void(db::Tx& tx, const migrations::MigrationDef& undone)>;

// Runs the Down scripts of `list` in reverse order and checks that every
// table of `shapes` is gone, then runs the Up scripts in list order and
// checks the catalogue against `shapes` again; all inside one transaction
// that is rolled back.
void ExpectDownUndoesUp(db::Pool& pool, const std::vector<const migrations::MigrationDef*>& list,
                        const std::vector<TableShape>& shapes, const AfterDown& after_down = {});

// Base fixture of the schema suites: one migrated scratch database per
// suite in db_, dropped when the suite ends. Tests skip when no server is
// configured and fail when the database could not be prepared.
class MigratedSchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = MigratedDatabase(); }
  static void TearDownTestSuite() { db_.reset(); }
  void SetUp() override;

  static inline std::unique_ptr<ScratchDatabase> db_;
};

}  // namespace tarnhold::testing::schema
