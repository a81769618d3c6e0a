// The database checker behind `init`: a connection test and the server's
// version over a pool of its own, separate from the shared pool.
//
// Thread safety: a Checker may be used from several threads until Close;
// Close must not race with other calls.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace tarnhold::db {

class Checker {
 public:
  virtual ~Checker() = default;
  // Checks that the server answers.
  virtual Status Check(const Context& ctx) = 0;
  virtual void Close() = 0;
  // The server's version text.
  virtual Result<std::string> Version(const Context& ctx) = 0;
};

class Postgres : public Checker {
 public:
  explicit Postgres(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Status Check(const Context& ctx) override;
  void Close() override;
  Result<std::string> Version(const Context& ctx) override;

 private:
  std::unique_ptr<Pool> pool_;
};

// A checker with its own pool on `url` ("create pool: ..." when the string
// is refused). Connections open on the first Check or Version.
Result<std::unique_ptr<Postgres>> NewPostgres(const std::string& url);

// A checker for a database type: only "postgresql" (exactly) is known;
// anything else fails with "unsupported database type: <type>".
Result<std::unique_ptr<Checker>> Factory(const std::string& type, const std::string& url);

}  // namespace tarnhold::db
