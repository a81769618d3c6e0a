// Helpers for schema tests: a canonical text listing of what the catalogue
// holds for a set of tables (columns with types, nullability and defaults,
// indexes, constraints, triggers), and a runner for table-driven cases that
// each exercise one rule of the schema inside a transaction that is rolled
// back afterwards.
//
// Thread safety: single-threaded test helpers.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"

namespace tarnhold::testing {

// One listing per table, in the order given:
//
//   table user_account
//     column id uuid NOT NULL DEFAULT gen_random_uuid()
//     column email character varying(255)
//     index idx_user_account_email: CREATE INDEX ... WHERE (email IS NOT NULL)
//     constraint email_format: CHECK (...)
//     trigger set_timestamp: CREATE TRIGGER ...
//
// Columns come in table order; indexes, constraints and triggers by name.
// Everything is printed as PostgreSQL prints it back (format_type,
// pg_get_expr, pg_indexes.indexdef, pg_get_constraintdef, pg_get_triggerdef).
// A table that does not exist is listed as "table NAME (missing)".
std::string DescribeTables(db::Querier& q, const std::vector<std::string>& tables);

// One rule of the schema. `setup` runs first and must succeed; then
// `statement` runs and must fail with an error containing `error`, or must
// succeed when `error` is empty; then `check` is queried and its rows,
// columns joined by "|" and rows by "\n" (NULL printed as "NULL"), must
// equal `want`. An empty `check` skips the last step.
struct SchemaCase {
  std::string name;
  std::string setup;
  std::string statement;
  std::string error;
  std::string check;
  std::string want;
};

// Runs every case in a transaction of its own that is always rolled back, so
// cases never see each other's rows. Failures are reported with the case name.
void RunSchemaCases(db::Pool& pool, const std::vector<SchemaCase>& cases);

// The rows of a query in the form SchemaCase::want uses.
std::string RowsText(const db::Rows& rows);

}  // namespace tarnhold::testing
