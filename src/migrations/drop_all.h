// Emptying the database for `migration drop-all` and `migration reset`.
//
// Thread safety: DropAllTables is safe wherever its Querier is.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::migrations {

// Drops every table of schema public (CASCADE), then schema_migrations
// wherever the search path finds it. Functions, types, extensions and other
// schemas stay.
Status DropAllTables(const Context& ctx, db::Querier& q);

}  // namespace tarnhold::migrations
