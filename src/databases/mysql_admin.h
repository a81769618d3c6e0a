// The administrative MySQL connection: the credentials file, one
// connection over MariaDB Connector/C per action, and the bootstrap that
// creates the administrative account from the root credentials when the
// operator allows it.
//
// Connections speak utf8mb4, send every statement with its length, allow
// one statement per call and honour the caller's deadline: connect, read
// and write time-outs come from the time left, and a statement still
// running at the deadline is killed on the server from a second
// connection, so it cannot finish after the caller gave up on it.
//
// Passwords never appear in an error built here; MySQL error texts of
// statements that carried a secret are scrubbed of it (see Exec).
//
// Thread safety: the free functions are safe to call concurrently (each
// reads the file again and opens its own connection). A MySQLConn belongs
// to one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::databases {

// The MySQL account host that matches connections made on the same machine.
inline constexpr std::string_view kLocalAccountHost = "localhost";
inline constexpr std::string_view kDefaultMySQLHost = "127.0.0.1";
inline constexpr int kDefaultMySQLPort = 3306;

// Where and as whom to connect: the connection description.
struct MySQLTarget {
  std::string user;
  std::string password;
  // A Unix socket when not empty; otherwise TCP to host:port.
  std::string socket;
  std::string host = std::string(kDefaultMySQLHost);
  int port = kDefaultMySQLPort;
};

// The credentials file's content, defaults applied.
struct mysqlAdminConfig {
  std::string Host;
  int Port = 0;
  std::string Socket;
  std::string AdminUser;
  std::string AdminPassword;
  std::string AdminHost;
  std::string RootUser;
  std::string RootPassword;
  std::string RootHost;
  bool BootstrapRoot = false;

  MySQLTarget dsn(const std::string& user, const std::string& password) const;
  MySQLTarget adminDSN() const { return dsn(AdminUser, AdminPassword); }
  MySQLTarget rootDSN() const { return dsn(RootUser, RootPassword); }
};

// Decodes the file's text (path only names it in errors) and applies the
// defaults. Syntax errors name the line and column, type errors the key:
// neither quotes the file's text, which holds passwords.
Result<mysqlAdminConfig> ParseMySQLAdminConfig(std::string_view path, std::string_view text);
// Reads and parses the credentials file at path (the daemon configuration's
// MySQLConfigPath).
Result<mysqlAdminConfig> loadMySQLAdminConfig(const std::string& path);

// One open MySQL connection.
class MySQLConn {
 public:
  using Row = std::vector<std::optional<std::string>>;

  // Connects and verifies with a ping within the context's deadline.
  static Result<std::unique_ptr<MySQLConn>> Open(const Context& ctx, const MySQLTarget& target);
  ~MySQLConn();
  MySQLConn(const MySQLConn&) = delete;
  MySQLConn& operator=(const MySQLConn&) = delete;

  // Runs one statement and discards any result. The error carries the
  // client's message with every secret (raw and in its escaped form)
  // replaced by "[REDACTED]".
  Status Exec(const Context& ctx, std::string_view sql,
              const std::vector<std::string_view>& secrets = {});
  // Runs one statement and returns its rows (NULL as nullopt); secrets as
  // for Exec.
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql,
                                 const std::vector<std::string_view>& secrets = {});
  // The server's error number of the last failed call (0 when none).
  unsigned LastErrno() const { return last_errno_; }

 private:
  MySQLConn(void* mysql, MySQLTarget target);
  Status run(const Context& ctx, std::string_view sql,
             const std::vector<std::string_view>& secrets);
  Error clientError(const std::vector<std::string_view>& secrets);
  void killOnServer();

  void* mysql_;  // MYSQL*
  MySQLTarget target_;
  unsigned long thread_id_ = 0;
  unsigned last_errno_ = 0;
};

// Opens and verifies a connection as the administrative account; when that
// fails (other than for a server out of reach) and the configuration allows
// it, bootstraps the account and tries once more. One bootstrap runs at a
// time in the process: the actions that need it wait for it (within their
// context) and then try the account again before bootstrapping themselves.
//
// Errors of a server that could not be reached or dropped the connection
// (refused, gone, lost, too many connections, shutting down) carry
// Code::kUnavailable, from Open and from statements alike; refusals do not.
Result<std::unique_ptr<MySQLConn>> openMySQLAdmin(const Context& ctx, const std::string& path);
Result<std::unique_ptr<MySQLConn>> openMySQLAdmin(const Context& ctx, const mysqlAdminConfig& cfg);
Status bootstrapMySQLAdmin(const Context& ctx, const mysqlAdminConfig& cfg);

// Text for inside single quotes: backslashes doubled, then single quotes
// doubled.
std::string escapeLiteral(std::string_view text);
// A name between backticks, backticks doubled.
std::string QuoteIdentifier(std::string_view name);
// As QuoteIdentifier, with "_" and "%" escaped so that a database-level
// GRANT or REVOKE covers exactly the named database, not a pattern.
std::string QuoteGrantDatabase(std::string_view name);
// text with every non-empty secret, raw or as escapeLiteral writes it,
// replaced by "[REDACTED]".
std::string ScrubSecrets(std::string text, const std::vector<std::string_view>& secrets);

// What the administrative account needs: every privilege ALL means on one
// database, to grant it on, plus account management.
inline constexpr std::string_view kAdminPrivileges =
    "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER, "
    "CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE, "
    "ALTER ROUTINE, EVENT, TRIGGER, DELETE HISTORY, CREATE USER, RELOAD";

}  // namespace tarnhold::databases
