/*
 * Builds a checker that owns a private pool and answers its calls with single statements on
 * connections borrowed from that pool.
 */
#include "db/checker.h"

namespace tarnhold::db {

Result<std::unique_ptr<Postgres>> NewPostgres(const std::string& url) {
  // Building the pool only parses the string; no connection is made here.
  auto pool = TRY_CTX(Pool::Create(url), "create pool");
  return std::make_unique<Postgres>(std::move(pool));
}

Result<std::unique_ptr<Checker>> Factory(const std::string& type, const std::string& url) {
  if (type != "postgresql") {
    return Fail(Errorf(Code::kInvalidArgument, "unsupported database type: {}", type));
  }
  auto pg = TRY(NewPostgres(url));
  // Checker's virtual destructor lets this base pointer delete a Postgres.
  return std::unique_ptr<Checker>(std::move(pg));
}

Status Postgres::Check(const Context& ctx) { return pool_->Ping(ctx); }

// The pool object outlives this call, so a later Check or Version fails with "closed pool".
void Postgres::Close() { pool_->Close(); }

Result<std::string> Postgres::Version(const Context& ctx) {
  auto rows = TRY(pool_->Query(ctx, "SELECT version()"));
  if (rows.size() != 1 || rows.columns() != 1) {
    return Fail(Error("version: unexpected result shape", Code::kInternal));
  }
  return std::string(rows.Get(0, 0));
}

}  // namespace tarnhold::db
