// WithTx: runs a function inside one transaction.
//
//   TRY(db::WithTx(ctx, pool, [&](db::Tx& tx) -> Status {
//     TRY(tx.Exec(ctx, "...", {...}));
//     return Ok();
//   }));
//
// The transaction commits when the function succeeds and rolls back when it
// fails; the function's error comes back unchanged. The rollback runs under
// its own short deadline, so a cancelled or expired ctx still ends the
// transaction on the server. Errors of BEGIN and COMMIT come back as they
// are; a commit the server turned into a rollback is an error.
//
// Thread safety: as Pool::Begin; the function runs on the caller's thread.
#pragma once

#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::db {

// F: (Tx&) -> Status or Result<T>; WithTx returns the same type.
template <class F>
auto WithTx(const Context& ctx, Pool& pool, F&& fn) -> std::invoke_result_t<F, Tx&> {
  using R = std::invoke_result_t<F, Tx&>;
  Tx tx = TRY(pool.Begin(ctx));
  R result = std::forward<F>(fn)(tx);
  if (!result) return result;  // ~Tx rolls back
  TRY(tx.Commit(ctx));
  return result;
}

}  // namespace tarnhold::db
