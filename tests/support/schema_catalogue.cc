/*
 * Reads a table's catalogue entries as compact lines, compares them with expected shapes, and runs
 * schema cases and migration round trips. The SQL does the shortening, so the C++ side only
 * collects the first column of each result. MigratedDatabase must prepare the database before
 * RunCases is used, because each case sends its statement through the test_probe function created
 * there. Cases and round trips work inside transactions that end in a rollback, which leaves the
 * suite's shared database as it was.
 */
#include "support/schema_catalogue.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "migrations/registry.h"

namespace tarnhold::testing::schema {

namespace {

// Each query takes the table name as $1 and lists one item per row.
// Column lines shorten the type names wherever they appear (defaults too).
constexpr const char* kColumnsSql =
    "SELECT replace(replace(replace("
    " a.attname || ' ' || format_type(a.atttypid, a.atttypmod)"
    " || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END"
    " || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), ''),"
    " 'character varying', 'varchar'), 'timestamp without time zone', 'timestamp'),"
    " 'timestamp with time zone', 'timestamptz')"
    " FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
    " WHERE a.attrelid = to_regclass('public.' || quote_ident($1)) AND a.attnum > 0"
    " AND NOT a.attisdropped ORDER BY a.attnum";

// "CREATE UNIQUE INDEX u ON public.t USING btree (a)" becomes "UNIQUE INDEX u (a)". The replaced
// phrase includes btree, so an index of another method keeps its whole ON and USING part.
constexpr const char* kIndexesSql =
    "SELECT regexp_replace(replace(indexdef, ' ON public.' || quote_ident(tablename) ||"
    " ' USING btree', ''), '^CREATE ', '') FROM pg_indexes"
    " WHERE schemaname = 'public' AND tablename = $1 ORDER BY indexname";

// Casts are removed only from CHECK constraints (contype 'c'): "((plan)::text = 'free'::text)"
// becomes "((plan) = 'free')". The 'g' flag is needed to replace every cast, not just the first.
constexpr const char* kConstraintsSql =
    "SELECT conname || ' ' || CASE WHEN contype = 'c' THEN regexp_replace("
    "pg_get_constraintdef(oid), '::(character varying|text\\[\\]|text)', '', 'g')"
    " ELSE pg_get_constraintdef(oid) END FROM pg_constraint"
    " WHERE conrelid = to_regclass('public.' || quote_ident($1)) ORDER BY conname";

// The table name and the fixed words are cut out, which leaves lines of the form TimestampTrigger
// builds, such as "set_timestamp_sites BEFORE UPDATE FOR EACH ROW trigger_set_timestamp()".
constexpr const char* kTriggersSql =
    "SELECT regexp_replace(replace(replace(pg_get_triggerdef(oid),"
    " ' ON public.' || quote_ident($1), ''), 'EXECUTE FUNCTION ', ''), '^CREATE TRIGGER ', '')"
    " FROM pg_trigger WHERE tgrelid = to_regclass('public.' || quote_ident($1))"
    " AND NOT tgisinternal ORDER BY tgname";

constexpr const char* kTableExistsSql =
    "SELECT to_regclass('public.' || quote_ident($1)) IS NOT NULL";

// A failed query and a missing table both give an empty list, but only the failed query records a
// test failure.
std::vector<std::string> FirstColumn(db::Querier& q, std::string_view sql,
                                     const std::string& table) {
  std::vector<std::string> out;
  auto rows = q.Query(Context::Background(), sql, {db::Text(table)});
  if (!rows) {
    ADD_FAILURE() << "catalogue query for " << table << ": " << rows.error().Message();
    return out;
  }
  for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->Get(i, 0));
  return out;
}

// Reports a statement's outcome without aborting the surrounding
// transaction: "ok", or the SQLSTATE and the refusing constraint. The
// exception block undoes whatever the statement did before it failed.
constexpr const char* kProbeFunction = R"sql(
CREATE FUNCTION test_probe(stmt text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  con text;
BEGIN
  EXECUTE stmt;
  RETURN 'ok';
EXCEPTION WHEN OTHERS THEN
  GET STACKED DIAGNOSTICS con = CONSTRAINT_NAME;
  RETURN SQLSTATE || CASE WHEN con <> '' THEN ' ' || con ELSE '' END;
END $$;
)sql";

// The seed is loaded anew for each case because the rollback at the end removes it. It comes
// before the setup, so setup scripts can refer to its rows.
void RunCase(db::Pool& pool, const std::string& seed, const Case& c) {
  SCOPED_TRACE("case: " + c.name);
  const Context ctx = Context::Background();
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  if (!seed.empty()) {
    auto st = tx->ExecScript(ctx, seed);
    ASSERT_TRUE(st.has_value()) << "seed: " << st.error().Message();
  }
  if (!c.setup.empty()) {
    auto st = tx->ExecScript(ctx, c.setup);
    ASSERT_TRUE(st.has_value()) << "setup: " << st.error().Message();
  }
  // The statement travels as a parameter, so quotes inside it need no escaping. A refusal comes
  // back as an ordinary row, for example "23505" and the constraint's name for a duplicate key,
  // and the transaction stays usable for the check.
  auto got = tx->Query(ctx, "SELECT test_probe($1)", {db::Text(c.statement)});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Get(0, 0), c.want) << c.statement;
  if (!c.check.empty()) {
    auto rows = tx->Query(ctx, c.check);
    ASSERT_TRUE(rows.has_value()) << "check: " << rows.error().Message();
    EXPECT_EQ(RowsText(*rows), c.check_want) << c.check;
  }
  (void)tx->Rollback(ctx);
}

}  // namespace

// The text must match the output of kTriggersSql exactly, so a change to that query's shortening
// has to be made here too.
std::string TimestampTrigger(const std::string& table) {
  return "set_timestamp_" + table + " BEFORE UPDATE FOR EACH ROW trigger_set_timestamp()";
}

std::vector<std::string> DumpColumns(db::Querier& q, const std::string& table) {
  return FirstColumn(q, kColumnsSql, table);
}

std::vector<std::string> DumpIndexes(db::Querier& q, const std::string& table) {
  return FirstColumn(q, kIndexesSql, table);
}

std::vector<std::string> DumpConstraints(db::Querier& q, const std::string& table) {
  return FirstColumn(q, kConstraintsSql, table);
}

std::vector<std::string> DumpTriggers(db::Querier& q, const std::string& table) {
  return FirstColumn(q, kTriggersSql, table);
}

bool TableExists(db::Querier& q, const std::string& table) {
  auto rows = q.Query(Context::Background(), kTableExistsSql, {db::Text(table)});
  if (!rows) {
    ADD_FAILURE() << "look up table " << table << ": " << rows.error().Message();
    return false;
  }
  // A SELECT without FROM yields one row, so the first cell exists whenever the query succeeded;
  // booleans arrive as "t" or "f".
  return rows->Get(0, 0) == "t";
}

void ExpectShapes(db::Querier& q, const std::vector<TableShape>& shapes) {
  using ::testing::ElementsAreArray;
  using ::testing::UnorderedElementsAreArray;
  // EXPECT is used throughout, so one run reports the differences of every table. A missing table
  // also shows up as empty lists against its shape.
  for (const TableShape& s : shapes) {
    SCOPED_TRACE("table " + s.table);
    EXPECT_TRUE(TableExists(q, s.table)) << s.table << " is missing";
    // Column order is part of the shape. The other lists are compared in any order, so a shape may
    // group its indexes or constraints as it likes, but an extra or absent entry still fails.
    EXPECT_THAT(DumpColumns(q, s.table), ElementsAreArray(s.columns)) << "columns of " << s.table;
    EXPECT_THAT(DumpIndexes(q, s.table), UnorderedElementsAreArray(s.indexes))
        << "indexes of " << s.table;
    EXPECT_THAT(DumpConstraints(q, s.table), UnorderedElementsAreArray(s.constraints))
        << "constraints of " << s.table;
    EXPECT_THAT(DumpTriggers(q, s.table), UnorderedElementsAreArray(s.triggers))
        << "triggers of " << s.table;
  }
}

// Within this namespace an unqualified call picks this function over the one of the same name in
// tarnhold::testing. Rows (1, NULL) and (2, x) print as "1|NULL", a line break, then "2|x"; no
// rows give an empty string.
std::string RowsText(const db::Rows& rows) {
  std::string out;
  for (int r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    for (int c = 0; c < rows.columns(); ++c) {
      if (c > 0) out += '|';
      out += rows.IsNull(r, c) ? std::string("NULL") : std::string(rows.Get(r, c));
    }
  }
  return out;
}

std::unique_ptr<ScratchDatabase> MigratedDatabase() {
  auto db = ScratchDatabase::Create();
  // Create has already recorded a failure if there was one; without a configured server the
  // nullptr passes on silently.
  if (!db) return db;
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto registry = migrations::NewRegistry(db->pool(), migrations::AllMigrations(), sink);
  auto st = registry.Up(Context::Background().WithTimeout(std::chrono::seconds(60)));
  // The registry was given this stream for its output, so it is closed only after Up returns;
  // fclose must not be given a null pointer.
  if (sink) std::fclose(sink);
  if (!st) {
    ADD_FAILURE() << "migrate: " << st.error().Message();
    return nullptr;
  }
  // The probe is created outside the transactions of the cases, so their rollbacks do not remove
  // it. If this fails, returning nullptr destroys db and drops the database.
  if (auto fn = db->pool().ExecScript(Context::Background(), kProbeFunction); !fn) {
    ADD_FAILURE() << "create probe: " << fn.error().Message();
    return nullptr;
  }
  return db;
}

void RunCases(db::Pool& pool, const std::string& seed, const std::vector<Case>& cases) {
  for (const Case& c : cases) RunCase(pool, seed, c);
}

void RunScript(db::Tx& tx, const migrations::MigrationDef& def, bool up) {
  migrations::SqlMigration m(def);
  auto st = up ? m.Up(Context::Background(), tx) : m.Down(Context::Background(), tx);
  // The test goes on after a failure, but PostgreSQL refuses further statements in the aborted
  // transaction, so the first reported script is the one to look at.
  EXPECT_TRUE(st.has_value()) << def.id << (up ? " up: " : " down: ")
                              << (st ? "" : st.error().Message());
}

// The list must be in Up order and already applied to the pool's database. Each table in the
// shapes must be removed by these Down scripts, or the check in the middle fails.
void ExpectDownUndoesUp(db::Pool& pool, const std::vector<const migrations::MigrationDef*>& list,
                        const std::vector<TableShape>& shapes, const AfterDown& after_down) {
  const Context ctx = Context::Background();
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();

  // Later migrations may build on earlier ones, so A, B, C are undone as C, B, A. The callback is
  // tested first because calling an empty std::function throws.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    RunScript(*tx, **it, /*up=*/false);
    if (after_down) after_down(*tx, **it);
  }
  // The lookup has to use this transaction, since other connections do not see its uncommitted
  // drops.
  for (const TableShape& s : shapes) EXPECT_FALSE(TableExists(*tx, s.table)) << s.table;

  for (const auto* def : list) RunScript(*tx, *def, /*up=*/true);
  ExpectShapes(*tx, shapes);
  (void)tx->Rollback(ctx);
}

void MigratedSchemaTest::SetUp() {
  // The skip must come first: db_ is also null when no server is configured, and the assertion
  // would then report a failure. GTEST_SKIP returns from SetUp.
  if (!HavePostgres()) GTEST_SKIP() << "TARNHOLD_TEST_PG not set (run scripts/services.sh start)";
  ASSERT_NE(db_, nullptr) << "the migrated scratch database could not be prepared";
}

}  // namespace tarnhold::testing::schema
