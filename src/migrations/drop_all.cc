#include "migrations/drop_all.h"

namespace tarnhold::migrations {

namespace {

// Each table is named with its schema so a same-named table earlier on the
// search path is never the one dropped.
constexpr const char* kDropPublicTables = R"sql(
DO $$
DECLARE
    r RECORD;
BEGIN
    FOR r IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' LOOP
        EXECUTE format('DROP TABLE IF EXISTS public.%I CASCADE', r.tablename);
    END LOOP;
END $$;
)sql";

constexpr const char* kDropMigrationTable = "DROP TABLE IF EXISTS schema_migrations CASCADE;";

}  // namespace

Status DropAllTables(const Context& ctx, db::Querier& q) {
  TRY(q.ExecScript(ctx, kDropPublicTables));
  (void)q.ExecScript(ctx, kDropMigrationTable);
  return Ok();
}

}  // namespace tarnhold::migrations
