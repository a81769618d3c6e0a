// PostgreSQL access over libpq: a connection pool that is safe for concurrent
// use and honours the caller's deadline for real (send, poll the socket until
// the deadline, cancel the statement on expiry), transactions, and the one
// shared pool of the process.
//
// Values travel as text in both directions: parameters are bound as text
// (nullopt binds NULL) and results are read in text form. Helpers below
// convert the common types.
//
// Thread safety: Pool is safe for concurrent use. Tx and Rows belong to one
// task at a time. The shared-pool functions are meant to be called once
// before any concurrent task starts (InitPool) and at the very end
// (ClosePool); SharedPool() may be read from anywhere.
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

namespace tarnhold::db {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// Parameter builders.
Param Null();
Param Text(std::string_view v);
Param Int(int64_t v);
Param Bool(bool v);
// UTC RFC 3339 with fractional seconds. A TIMESTAMP column stores the UTC
// wall time; a TIMESTAMPTZ column stores the instant.
Param Time(std::chrono::system_clock::time_point t);
// A PostgreSQL array literal of text elements, every element quoted.
Param TextArray(const std::vector<std::string>& v);
template <class T, class F>
Param Optional(const std::optional<T>& v, F&& to_param) {
  return v ? to_param(*v) : Null();
}

// A fully fetched result set in text form.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  // Rows affected by INSERT/UPDATE/DELETE (0 for other statements).
  int64_t Affected() const;
  // The server's command tag, e.g. "INSERT 0 1" or "ROLLBACK".
  std::string_view Command() const;

  bool IsNull(int row, int col) const;
  std::string_view Get(int row, int col) const;
  std::optional<std::string> GetOpt(int row, int col) const;
  Result<int64_t> GetInt(int row, int col) const;
  Result<double> GetDouble(int row, int col) const;
  Result<bool> GetBool(int row, int col) const;
  // Reads timestamp and timestamptz text ("2026-12-15 11:20:03.25" with an
  // optional "+00"/"+05:30" offset); no offset means UTC.
  Result<std::chrono::system_clock::time_point> GetTime(int row, int col) const;
  // Reads a one-dimensional text[] literal ("{a,\"b c\",NULL}"; NULL
  // elements become empty strings).
  Result<std::vector<std::string>> GetTextArray(int row, int col) const;

  // Internal: takes ownership of a PGresult.
  explicit Rows(void* pg_result);

 private:
  void* res_ = nullptr;  // PGresult*
};

// Anything that runs statements: the pool or a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // One statement with positional parameters ($1, $2 ...).
  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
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

// The shared pool of the process. InitPool returns the existing pool at once
// when there is one (the URL is then not looked at); otherwise it opens one
// as OpenPool does and keeps it.
Result<Pool*> InitPool(const Context& ctx, const std::string& url);
Pool* SharedPool();
void ClosePool();

}  // namespace tarnhold::db
