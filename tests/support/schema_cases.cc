/*
 * Turns catalogue rows into a plain text listing and runs schema rules as cases, each in its own
 * transaction. The listing asks first whether a table exists, then appends its columns, indexes,
 * constraints and triggers to one string. A case moves through setup, statement and check on the
 * same transaction, with a savepoint around the statement.
 */
#include "support/schema_cases.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace tarnhold::testing {

namespace {

// to_regclass yields NULL for an unknown name instead of raising an error, and quote_ident keeps
// mixed-case or reserved names intact.
constexpr const char* kTableExists = "SELECT to_regclass('public.' || quote_ident($1)) IS NOT NULL";

// System columns have negative numbers and dropped ones leave a row behind, so both are filtered
// out. The left join keeps columns that have no default.
constexpr const char* kColumns = R"sql(
SELECT a.attname,
       format_type(a.atttypid, a.atttypmod),
       a.attnotnull,
       pg_get_expr(d.adbin, d.adrelid)
FROM pg_attribute a
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE a.attrelid = to_regclass('public.' || quote_ident($1))
  AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum)sql";

// Here the name is compared as plain text, so it must not go through quote_ident.
constexpr const char* kIndexes = R"sql(
SELECT indexname, indexdef FROM pg_indexes
WHERE schemaname = 'public' AND tablename = $1
ORDER BY indexname)sql";

constexpr const char* kConstraints = R"sql(
SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint
WHERE conrelid = to_regclass('public.' || quote_ident($1))
ORDER BY conname)sql";

// The tgisinternal filter leaves out triggers that PostgreSQL makes itself, such as those behind
// foreign keys.
constexpr const char* kTriggers = R"sql(
SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger
WHERE tgrelid = to_regclass('public.' || quote_ident($1)) AND NOT tgisinternal
ORDER BY tgname)sql";

// A failed query records a test failure and yields an empty result, so the listing carries on.
db::Rows mustQuery(db::Querier& q, const char* sql, const std::string& table) {
  auto rows = q.Query(Context::Background(), sql, {db::Text(table)});
  if (!rows) {
    ADD_FAILURE() << "catalogue query for " << table << ": " << rows.error().Message();
    return {};
  }
  return std::move(*rows);
}

void appendNamed(std::string& out, const char* kind, const db::Rows& rows) {
  for (int i = 0; i < rows.size(); ++i) {
    out += "  ";
    out += kind;
    out += ' ';
    out += rows.Get(i, 0);
    out += ": ";
    out += rows.Get(i, 1);
    out += '\n';
  }
}

void describeTable(db::Querier& q, const std::string& table, std::string& out) {
  db::Rows exists = mustQuery(q, kTableExists, table);
  // An empty result means the lookup itself failed; the table is then listed as missing next to
  // the recorded failure.
  if (exists.empty() || exists.Get(0, 0) != "t") {
    out += "table " + table + " (missing)\n";
    return;
  }
  out += "table " + table + "\n";
  db::Rows cols = mustQuery(q, kColumns, table);
  for (int i = 0; i < cols.size(); ++i) {
    out += "  column ";
    out += cols.Get(i, 0);
    out += ' ';
    out += cols.Get(i, 1);
    if (cols.Get(i, 2) == "t") out += " NOT NULL";
    if (!cols.IsNull(i, 3)) {
      out += " DEFAULT ";
      out += cols.Get(i, 3);
    }
    out += '\n';
  }
  appendNamed(out, "index", mustQuery(q, kIndexes, table));
  appendNamed(out, "constraint", mustQuery(q, kConstraints, table));
  appendNamed(out, "trigger", mustQuery(q, kTriggers, table));
}

// A failed ASSERT returns from this function only, so the cases after it still run.
void runCase(db::Pool& pool, const SchemaCase& c) {
  SCOPED_TRACE("case " + c.name);
  const Context ctx = Context::Background();
  auto tx = pool.Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  if (!c.setup.empty()) {
    auto st = tx->ExecScript(ctx, c.setup);
    ASSERT_TRUE(st) << "setup: " << st.error().Message();
  }
  if (!c.statement.empty()) {
    // An error aborts a PostgreSQL transaction, and later commands are refused until a rollback.
    // The savepoint gives the expected failure a point to return to.
    ASSERT_TRUE(tx->ExecScript(ctx, "SAVEPOINT schema_case"));
    auto st = tx->ExecScript(ctx, c.statement);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << "statement: " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << "statement succeeded, expected an error containing " << c.error;
      // Any part of the message may match, so a case can name just the constraint.
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
          << "error: " << st.error().Message();
      // This undoes the statement but keeps the setup rows, which the check can then query.
      ASSERT_TRUE(tx->ExecScript(ctx, "ROLLBACK TO SAVEPOINT schema_case"));
    }
  }
  if (!c.check.empty()) {
    auto rows = tx->Query(ctx, c.check);
    ASSERT_TRUE(rows) << "check: " << rows.error().Message();
    EXPECT_EQ(RowsText(*rows), c.want);
  }
  (void)tx->Rollback(ctx);
}

}  // namespace

std::string RowsText(const db::Rows& rows) {
  std::string out;
  for (int r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    for (int c = 0; c < rows.columns(); ++c) {
      if (c > 0) out += '|';
      // A row of 'a', NULL and an empty string prints as "a|NULL|". The text 'NULL' and a real
      // NULL look the same.
      out += rows.IsNull(r, c) ? std::string("NULL") : std::string(rows.Get(r, c));
    }
  }
  return out;
}

std::string DescribeTables(db::Querier& q, const std::vector<std::string>& tables) {
  std::string out;
  for (const auto& table : tables) describeTable(q, table, out);
  return out;
}

void RunSchemaCases(db::Pool& pool, const std::vector<SchemaCase>& cases) {
  for (const auto& c : cases) runCase(pool, c);
}

}  // namespace tarnhold::testing
