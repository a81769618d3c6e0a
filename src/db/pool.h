// PostgreSQL access over libpq: a connection pool that is safe for concurrent
// use and honours the caller's deadline for real, and transactions. Host
// names are looked up under the caller's context; a statement cut off by its
// deadline or a cancellation returns to the caller at once, while a helper
// cancels it on the server and reads what is left, under a time-out of its
// own, before the connection is reused or closed. Whoever opens a pool owns
// it and passes it on by reference; dropping the owning pointer closes it
// (such helpers get a moment to finish, then are cut short).
//
// Values travel as text in both directions: parameters are bound as text
// (db/params.h builds them; nullopt binds NULL) and results are read in text
// form (db/rows.h, db/row_reader.h). db/tx.h runs a function in a
// transaction.
//
// Thread safety: Pool is safe for concurrent use. Tx and Rows belong to one
// task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/params.h"
#include "db/rows.h"

namespace tarnhold::db {

// Anything that runs statements: the pool or a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // One statement with positional parameters ($1, $2 ...).
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql,
                             const Params& params = {}) = 0;
  // One statement; returns the number of rows affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // A script of one or more statements without parameters, as one batch.
  virtual Status ExecScript(const Context& ctx, std::string_view sql) = 0;
};

class Conn;  // one libpq connection; internal
class Pool;

// A transaction holding one pooled connection. Destroying a Tx that was not
// committed rolls it back; Rollback after Commit does nothing. A Tx must not
// outlive its Pool.
class Tx : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status ExecScript(const Context& ctx, std::string_view sql) override;
  Status Commit(const Context& ctx);
  Status Rollback(const Context& ctx);

 private:
  friend class Pool;
  Tx(Pool* pool, std::unique_ptr<Conn> conn);
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  bool done_ = false;
};

class Pool : public Querier {
 public:
  // Builds a pool from a URL or key=value connection string. Only the
  // string is checked here; connections are opened on demand. An invalid
  // string fails with the client's message.
  static Result<std::unique_ptr<Pool>> Create(std::string conninfo);
  ~Pool() override;

  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Status ExecScript(const Context& ctx, std::string_view sql) override;
  // Opens (or reuses) a connection and checks the server answers.
  Status Ping(const Context& ctx);
  Result<Tx> Begin(const Context& ctx);
  // Closes idle connections and refuses further use. Connections still
  // held (by a Tx) are closed when they come back.
  void Close();
  // The most connections open at once: max(4, number of CPUs). Callers
  // beyond that wait for a free connection within their deadline.
  int MaxConns() const;

  // Internal, used by Tx.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);

  struct Impl;

 private:
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Creates a pool ("create pool: ...") and pings it within 10 seconds of the
// caller's context ("ping: ..."); a pool that fails the ping is closed. The
// owner closes it by dropping the pointer.
Result<std::unique_ptr<Pool>> OpenPool(const Context& ctx, const std::string& url);

}  // namespace tarnhold::db
