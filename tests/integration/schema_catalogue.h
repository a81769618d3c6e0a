// Helpers for the schema suites: a scratch database migrated to the full
// schema, a compact dump of one table's catalogue entries to compare with an
// expected listing, and a table-driven runner for constraint and trigger
// cases that reports each statement's outcome as "ok" or its SQLSTATE plus
// the constraint that refused it.
//
// Thread safety: used from one test at a time.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/pool.h"
#include "migrations/migration.h"
#include "migrations/registry.h"
#include "support/pg_fixture.h"

namespace tarnhold::testing::schema {

// What the catalogue must hold for one table. Columns are in table order as
// "name type[ NOT NULL][ DEFAULT expr]"; indexes as "[UNIQUE ]INDEX name
// (keys)[ WHERE pred]", constraints as "name definition", triggers as
// "name timing event FOR EACH ROW function()". Type names are shortened:
// varchar, timestamp, timestamptz; casts in CHECK expressions are dropped.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
  std::vector<std::string> constraints;
  std::vector<std::string> triggers;
};

inline const char* kShortTypes =
    "replace(replace(replace(%s, 'character varying', 'varchar'), "
    "'timestamp without time zone', 'timestamp'), 'timestamp with time zone', 'timestamptz')";

inline std::string ShortTypes(const std::string& expr) {
  std::string out = kShortTypes;
  return out.replace(out.find("%s"), 2, expr);
}

inline std::vector<std::string> Column0(db::Querier& q, const std::string& sql,
                                        const std::string& table) {
  auto rows = q.Query(Context::Background(), sql, {db::Text(table)});
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Message());
  std::vector<std::string> out;
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->Get(i, 0));
  return out;
}

inline std::vector<std::string> DumpColumns(db::Querier& q, const std::string& table) {
  return Column0(q,
                 "SELECT " +
                     ShortTypes("a.attname || ' ' || format_type(a.atttypid, a.atttypmod)"
                                " || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END"
                                " || COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')") +
                     " FROM pg_attribute a LEFT JOIN pg_attrdef d"
                     " ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
                     " WHERE a.attrelid = to_regclass('public.' || $1) AND a.attnum > 0"
                     " AND NOT a.attisdropped ORDER BY a.attnum",
                 table);
}

inline std::vector<std::string> DumpIndexes(db::Querier& q, const std::string& table) {
  return Column0(q,
                 "SELECT regexp_replace(replace(indexdef, ' ON public.' || tablename || "
                 "' USING btree', ''), '^CREATE ', '') FROM pg_indexes"
                 " WHERE schemaname = 'public' AND tablename = $1 ORDER BY indexname",
                 table);
}

inline std::vector<std::string> DumpConstraints(db::Querier& q, const std::string& table) {
  return Column0(q,
                 "SELECT conname || ' ' || CASE WHEN contype = 'c' THEN regexp_replace("
                 "pg_get_constraintdef(oid), '::(character varying|text\\[\\]|text)', '', 'g')"
                 " ELSE pg_get_constraintdef(oid) END FROM pg_constraint"
                 " WHERE conrelid = to_regclass('public.' || $1) ORDER BY conname",
                 table);
}

inline std::vector<std::string> DumpTriggers(db::Querier& q, const std::string& table) {
  return Column0(q,
                 "SELECT regexp_replace(replace(replace(pg_get_triggerdef(oid), "
                 "' ON public.' || $1, ''), 'EXECUTE FUNCTION ', ''), '^CREATE TRIGGER ', '')"
                 " FROM pg_trigger WHERE tgrelid = to_regclass('public.' || $1)"
                 " AND NOT tgisinternal ORDER BY tgname",
                 table);
}

// Compares every part of each table's catalogue with its expected shape.
inline void ExpectShapes(db::Querier& q, const std::vector<TableShape>& shapes) {
  using ::testing::ElementsAreArray;
  using ::testing::UnorderedElementsAreArray;
  for (const TableShape& s : shapes) {
    SCOPED_TRACE(s.table);
    EXPECT_THAT(DumpColumns(q, s.table), ElementsAreArray(s.columns)) << "columns of " << s.table;
    EXPECT_THAT(DumpIndexes(q, s.table), UnorderedElementsAreArray(s.indexes))
        << "indexes of " << s.table;
    EXPECT_THAT(DumpConstraints(q, s.table), UnorderedElementsAreArray(s.constraints))
        << "constraints of " << s.table;
    EXPECT_THAT(DumpTriggers(q, s.table), UnorderedElementsAreArray(s.triggers))
        << "triggers of " << s.table;
  }
}

// A scratch database with every migration applied; nullptr when no test
// server is configured.
inline std::unique_ptr<ScratchDatabase> MigratedDatabase() {
  auto db = ScratchDatabase::Create();
  if (!db) return db;
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto registry = migrations::NewRegistry(db->pool(), migrations::AllMigrations(), sink);
  auto st = registry.Up(Context::Background().WithTimeout(std::chrono::seconds(60)));
  std::fclose(sink);
  if (!st) ADD_FAILURE() << "migrate: " << st.error().Message();
  // Reports a statement's outcome without aborting the surrounding
  // transaction: "ok", or the SQLSTATE and the refusing constraint.
  auto fn = db->pool().ExecScript(Context::Background(), R"sql(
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
)sql");
  if (!fn) ADD_FAILURE() << "create probe: " << fn.error().Message();
  return db;
}

// One edge case: `setup` (a script that must succeed) runs after the seed
// rows, then `probe` (one statement) must end as `want`; when `check` is
// given, that single-value query must then return `check_want`. Every case
// runs in its own transaction that is rolled back.
struct Case {
  const char* name;
  const char* setup;
  const char* probe;
  const char* want;
  const char* check = nullptr;
  const char* check_want = nullptr;
};

inline void RunCases(db::Pool& pool, const char* seed, const std::vector<Case>& cases) {
  const Context ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool.Begin(ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    auto st = tx->ExecScript(ctx, seed);
    ASSERT_TRUE(st.has_value()) << "seed: " << st.error().Message();
    if (c.setup && *c.setup) {
      st = tx->ExecScript(ctx, c.setup);
      ASSERT_TRUE(st.has_value()) << "setup: " << st.error().Message();
    }
    auto got = tx->Query(ctx, "SELECT test_probe($1)", {db::Text(c.probe)});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Get(0, 0), std::string(c.want)) << c.probe;
    if (c.check) {
      auto rows = tx->Query(ctx, c.check);
      ASSERT_TRUE(rows.has_value()) << rows.error().Message();
      ASSERT_EQ(rows->size(), 1) << c.check;
      EXPECT_EQ(rows->Get(0, 0), std::string(c.check_want)) << c.check;
    }
    (void)tx->Rollback(ctx);
  }
}

// Runs one migration script in `tx`, failing the test on error.
inline void RunScript(db::Tx& tx, const migrations::MigrationDef& def, bool up) {
  migrations::SqlMigration m(def);
  auto st = up ? m.Up(Context::Background(), tx) : m.Down(Context::Background(), tx);
  EXPECT_TRUE(st.has_value()) << def.id << (up ? " up: " : " down: ")
                              << (st ? "" : st.error().Message());
}

inline bool TableExists(db::Querier& q, const std::string& table) {
  auto rows = q.Query(Context::Background(),
                      "SELECT to_regclass('public.' || $1) IS NOT NULL", {db::Text(table)});
  return rows && rows->Get(0, 0) == "t";
}

}  // namespace tarnhold::testing::schema
