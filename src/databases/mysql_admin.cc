/*
 * Turns a JSON credentials file into a connected MySQL session for the administrative account,
 * creating that account with the root credentials when allowed. Control runs from openMySQLAdmin
 * through the config parser to MySQLConn::Open, and on a refused login to bootstrapMySQLAdmin and
 * back to Open. Statements pass through MySQLConn::run, which sends, waits in short slices while
 * watching the context, and leaves the reply for Exec or Query to collect. Callers build SQL text
 * with the quoting helpers, whose escaping depends on the session mode that Open sets. Shared
 * between threads are only the bootstrap mutex and the one-time library initialisation.
 */
#include "databases/mysql_admin.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include <mysql.h>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace tarnhold::databases {
namespace {

using json = nlohmann::json;

constexpr std::string_view kRedacted = "[REDACTED]";
// Time the kill of an abandoned statement may take on its own connection.
constexpr std::chrono::seconds kKillBudget{5};
// The shift gives 67,108,864 bytes, the client's own limit for one packet. The type has to stay
// unsigned long because the option reads the value through a pointer of that type.
constexpr unsigned long kMaxPacket = 64ul << 20;

MYSQL* My(void* p) { return static_cast<MYSQL*>(p); }

// Client and server errors that mean the server could not be reached or
// dropped the connection, as against a refusal (a wrong password, a missing
// privilege): the action may succeed when tried again later.
bool TransportErrno(unsigned err) {
  switch (err) {
    case 1040:  // ER_CON_COUNT_ERROR: too many connections
    case 1053:  // ER_SERVER_SHUTDOWN
    case 2002:  // CR_CONNECTION_ERROR: socket
    case 2003:  // CR_CONN_HOST_ERROR: TCP
    case 2006:  // CR_SERVER_GONE_ERROR
    case 2013:  // CR_SERVER_LOST
    case 2055:  // CR_SERVER_LOST_EXTENDED
      return true;
    default:
      return false;
  }
}

// A refusal such as 1045 (access denied) becomes kUnknown, which lets openMySQLAdmin go on to the
// bootstrap; kUnavailable stops it there. Adding a number to the list above therefore also
// switches the bootstrap off for that error.
Code ErrnoCode(unsigned err) { return TransportErrno(err) ? Code::kUnavailable : Code::kUnknown; }

// One bootstrap at a time in this process: an action that finds the
// administrative account unusable waits here while another makes it.
std::timed_mutex& BootstrapMutex() {
  // A timed mutex lets a waiter wake up regularly and look at its context instead of blocking
  // until the holder is done.
  static std::timed_mutex mu;
  return mu;
}

// mysql_library_init must not run in two threads at once, so the first Open does it under
// call_once and concurrent ones wait for it.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Whole seconds left before the deadline, at least 1; 0 means no deadline.
unsigned SecondsLeft(const Context& ctx) {
  // Rounds up, so 1500 ms gives 2 seconds. With under a millisecond left the division gives 0,
  // which callers would read as "no deadline", hence the floor of 1.
  auto left = ctx.Remaining();
  if (!left) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
  return static_cast<unsigned>(std::max<long long>(1, (ms + 999) / 1000));
}

// The member of obj named key: an exact match first, else the first member
// whose name matches without regard to ASCII case.
const json* Member(const json& obj, std::string_view key) {
  // With both "Host" and "host" in the file, the lookup for "host" takes the second whatever the
  // order. Without an exact match, the library's sorted key order decides, so "HOST" wins over
  // "Host".
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& name = it.key();
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// An absent or null member leaves out untouched, so the caller's default survives. A wrong type is
// reported by its type name only, since the value could be a password.
Status ReadString(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Fail(
        Errorf(Code::kInvalidArgument, "\"{}\": expected a string, got {}", key, v->type_name()));
  }
  out = v->get<std::string>();
  return Ok();
}

// Accepts 0 to 65535, where 0 later becomes the default port. 3306.0 is refused because the parser
// stores it as a floating-point number.
Status ReadPort(const json& obj, int& out) {
  const json* v = Member(obj, "port");
  if (!v || v->is_null()) return Ok();
  if (!v->is_number_integer()) {
    return Fail(Errorf(Code::kInvalidArgument, "\"port\": expected an integer, got {}",
                       v->is_number() ? "a fraction" : v->type_name()));
  }
  // Values above the signed range would turn negative in the cast, so unsigned ones are capped at
  // 2^40 first. That is still far outside the port range, so 18446744073709551615 is refused,
  // though the message shows 1099511627776.
  long long port = v->is_number_unsigned()
                       ? static_cast<long long>(std::min<uint64_t>(v->get<uint64_t>(), 1ull << 40))
                       : v->get<long long>();
  if (port < 0 || port > 65535) {
    return Fail(Errorf(Code::kInvalidArgument, "\"port\": {} is not a TCP port", port));
  }
  out = static_cast<int>(port);
  return Ok();
}

Status ReadBool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) {
    return Fail(Errorf(Code::kInvalidArgument, "\"{}\": expected true or false, got {}", key,
                       v->type_name()));
  }
  out = v->get<bool>();
  return Ok();
}

// Line and column (both from 1) of a byte offset.
std::pair<int, int> LineColumn(std::string_view text, size_t byte) {
  int line = 1, col = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

Result<json> DecodeJson(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The library's message quotes what it read last: only the position
    // is kept, since the text holds passwords.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, col] = LineColumn(text, at);
    return Fail(Errorf(Code::kInvalidArgument, "invalid JSON at line {}, column {}", line, col));
  } catch (const std::exception&) {
    return Fail(Error("invalid JSON", Code::kInvalidArgument));
  }
}

std::string TrimmedOr(const std::string& v, std::string_view fallback) {
  std::string_view t = TrimSpace(v);
  return std::string(t.empty() ? fallback : t);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, and the loop would never end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    // Continues behind the inserted text. A secret such as "E" also occurs inside "[REDACTED]" and
    // would otherwise be replaced again without end.
    at += with.size();
  }
}

}  // namespace

// Turns a\b'c into a\\b''c. The result has no surrounding quotes; the caller adds single ones. It
// is correct only while the session treats a backslash as an escape character, which Open sees to.
std::string escapeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  std::string quoted;
  quoted.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string QuoteGrantDatabase(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    // site_db becomes `site\_db`. Backslashes are not escapes between backticks, so they reach the
    // grant pattern, where they make the next character literal.
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return QuoteIdentifier(escaped);
}

std::string ScrubSecrets(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    if (s.empty()) continue;
    // For the secret a' the escaped form is a''. Replacing the raw form first would match its
    // beginning and leave a stray quote behind the marker.
    std::string escaped = escapeLiteral(s);
    // The longer form first, so no half of it stays behind.
    ReplaceAll(text, escaped, kRedacted);
    ReplaceAll(text, s, kRedacted);
  }
  return text;
}

// Admin and root logins share one address, and Open prefers the socket when it is set. AdminHost
// plays no part here: it is the host half of the account name, not a place to connect to.
MySQLTarget mysqlAdminConfig::dsn(const std::string& user, const std::string& password) const {
  return MySQLTarget{
      .user = user, .password = password, .socket = Socket, .host = Host, .port = Port};
}

Result<mysqlAdminConfig> ParseMySQLAdminConfig(std::string_view path, std::string_view text) {
  // The inner function gathers the decoding and type errors in one result, so a single wrap below
  // adds the path to whichever occurs.
  auto parsed = [&]() -> Result<mysqlAdminConfig> {
    json doc = TRY(DecodeJson(text));
    mysqlAdminConfig cfg;
    // A file holding just null counts as an empty configuration and then fails at the
    // admin_password check.
    if (doc.is_null()) return cfg;
    if (!doc.is_object()) {
      return Fail(
          Errorf(Code::kInvalidArgument, "expected a JSON object, got {}", doc.type_name()));
    }
    TRY(ReadString(doc, "host", cfg.Host));
    TRY(ReadPort(doc, cfg.Port));
    TRY(ReadString(doc, "socket", cfg.Socket));
    TRY(ReadString(doc, "admin_user", cfg.AdminUser));
    TRY(ReadString(doc, "admin_password", cfg.AdminPassword));
    TRY(ReadString(doc, "admin_host", cfg.AdminHost));
    TRY(ReadString(doc, "root_user", cfg.RootUser));
    TRY(ReadString(doc, "root_password", cfg.RootPassword));
    TRY(ReadString(doc, "root_host", cfg.RootHost));
    TRY(ReadBool(doc, "bootstrap_root", cfg.BootstrapRoot));
    return cfg;
  }();
  if (!parsed) return Fail(Wrapf(parsed.error(), "parse mysql config {}", path));
  mysqlAdminConfig cfg = std::move(*parsed);
  // Blank names and hosts fall back to defaults after trimming. Passwords are left exactly as
  // written, since spaces may belong to them.
  cfg.Host = TrimmedOr(cfg.Host, kDefaultMySQLHost);
  if (cfg.Port == 0) cfg.Port = kDefaultMySQLPort;
  cfg.AdminUser = TrimmedOr(cfg.AdminUser, "tarnhold_admin");
  cfg.AdminHost = TrimmedOr(cfg.AdminHost, kLocalAccountHost);
  cfg.RootUser = TrimmedOr(cfg.RootUser, "root");
  cfg.RootHost = TrimmedOr(cfg.RootHost, kLocalAccountHost);
  // Only the administrative password is required here; a missing root password matters only to the
  // bootstrap, which checks it itself.
  if (cfg.AdminPassword.empty()) {
    return Fail(Errorf(Code::kInvalidArgument, "mysql admin_password is required in {}", path));
  }
  return cfg;
}

Result<mysqlAdminConfig> loadMySQLAdminConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(Wrapf(Error::FromErrno("open " + path, errno), "read mysql config {}", path));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    return Fail(Wrapf(Error::FromErrno("read " + path, errno), "read mysql config {}", path));
  }
  return ParseMySQLAdminConfig(path, buf.str());
}

// --- MySQLConn ----------------------------------------------------------------

MySQLConn::MySQLConn(void* mysql, MySQLTarget target) : mysql_(mysql), target_(std::move(target)) {
  // Kept from the start because killOnServer must name this connection's server thread from
  // another connection.
  thread_id_ = mysql_thread_id(My(mysql_));
}

MySQLConn::~MySQLConn() {
  // The handle is null once killOnServer has closed it, so it is not closed twice.
  if (mysql_) mysql_close(My(mysql_));
}

Result<std::unique_ptr<MySQLConn>> MySQLConn::Open(const Context& ctx, const MySQLTarget& t) {
  if (ctx.Done()) return Fail(ctx.Err());
  InitLibrary();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail(Error("mysql_init: out of memory", Code::kInternal));
  // The library takes whole seconds, and these limits stay with the connection for its lifetime.
  // The finer deadline of a statement is watched in run.
  unsigned secs = SecondsLeft(ctx);
  if (secs > 0) {
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
  // The protocol is set explicitly because the client library otherwise takes the host name
  // "localhost" to mean a Unix socket, even when the configuration asks for TCP.
  unsigned protocol = t.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned long packet = kMaxPacket;
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  const char* host = t.socket.empty() ? t.host.c_str() : "localhost";
  const char* socket = t.socket.empty() ? nullptr : t.socket.c_str();
  if (!mysql_real_connect(m, host, t.user.c_str(), t.password.c_str(), nullptr,
                          static_cast<unsigned>(t.port), socket, 0)) {
    // The error text lives inside the handle, so it is copied before mysql_close frees it.
    Error err(ScrubSecrets(mysql_error(m), {t.password}), ErrnoCode(mysql_errno(m)));
    mysql_close(m);
    return Fail(err);
  }
  // From here the object owns the handle, and early returns close it through the destructor.
  std::unique_ptr<MySQLConn> conn(new MySQLConn(m, t));
  if (mysql_ping(m) != 0) return Fail(conn->clientError({t.password}));
  // The literal escaping of this system relies on backslash escapes.
  unsigned int status = 0;
  mariadb_get_infov(m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  // In this mode a backslash is an ordinary character, so a password a\b, escaped to a\\b, would
  // be stored with two backslashes. Only this flag is removed from sql_mode; a failure to do so
  // fails Open.
  if (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) {
    TRY(conn->Exec(
        ctx, "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')"));
  }
  return conn;
}

Error MySQLConn::clientError(const std::vector<std::string_view>& secrets) {
  last_errno_ = mysql_errno(My(mysql_));
  return Error(ScrubSecrets(mysql_error(My(mysql_)), secrets), ErrnoCode(last_errno_));
}

// Ends a statement the caller no longer waits for: its thread is killed
// from a connection of its own, and this connection is closed.
void MySQLConn::killOnServer() {
  // The caller's context has already ended, so the kill gets a fresh one. It comes before the
  // close because closing the client side alone does not stop a running statement. Its outcome is
  // ignored, and the handle is closed either way.
  auto ctx = Context::Background().WithTimeout(kKillBudget);
  if (auto killer = Open(ctx, target_)) {
    (void)(*killer)->Exec(ctx, "KILL CONNECTION " + std::to_string(thread_id_));
  }
  mysql_close(My(mysql_));
  mysql_ = nullptr;
}

// On success the reply's result is still pending. The caller must store and free it before the
// next statement, or the client library reports commands out of sync.
Status MySQLConn::run(const Context& ctx, std::string_view sql,
                      const std::vector<std::string_view>& secrets) {
  if (!mysql_) return Fail(Error("mysql connection is closed", Code::kFailedPrecondition));
  if (ctx.Done()) return Fail(ctx.Err());
  last_errno_ = 0;
  // Only sends, without waiting for the reply, so the loop below can give up at the deadline
  // instead of blocking inside the library.
  if (mysql_send_query(My(mysql_), sql.data(), sql.size()) != 0) {
    return Fail(clientError(secrets));
  }
  int fd = mysql_get_socket(My(mysql_));
  for (;;) {
    int timeout_ms = -1;
    if (auto left = ctx.Remaining()) {
      // Waits at most a second at a time so that a cancelled context is noticed early; with 2500
      // ms left the waits are about 1000, 1000 and 500 ms.
      timeout_ms = static_cast<int>(std::min<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count(), 1000));
    } else {
      timeout_ms = 1000;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) break;
    if (n < 0 && errno != EINTR) break;  // let the client report it
    if (ctx.Done()) {
      // After this the connection is closed for good, and further calls on it fail with
      // kFailedPrecondition.
      Error err = ctx.Err();
      killOnServer();
      return Fail(err);
    }
  }
  if (mysql_read_query_result(My(mysql_)) != 0) return Fail(clientError(secrets));
  return Ok();
}

Status MySQLConn::Exec(const Context& ctx, std::string_view sql,
                       const std::vector<std::string_view>& secrets) {
  TRY(run(ctx, sql, secrets));
  // Even an unwanted result set has to be read and freed to make the connection usable again;
  // statements without one yield null.
  if (MYSQL_RES* res = mysql_store_result(My(mysql_))) mysql_free_result(res);
  return Ok();
}

Result<std::vector<MySQLConn::Row>> MySQLConn::Query(const Context& ctx, std::string_view sql,
                                                     const std::vector<std::string_view>& secrets) {
  TRY(run(ctx, sql, secrets));
  std::vector<Row> rows;
  MYSQL_RES* res = mysql_store_result(My(mysql_));
  if (!res) {
    // A null result with a nonzero column count means rows were due but could not be read. With
    // zero columns the statement simply returns none, which is an empty list and no error.
    if (mysql_field_count(My(mysql_)) != 0) return Fail(clientError(secrets));
    return rows;
  }
  unsigned cols = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    Row row;
    for (unsigned i = 0; i < cols; ++i) {
      // A null pointer is SQL NULL, distinct from an empty string. The length is passed along
      // because a value may contain zero bytes.
      if (r[i]) {
        row.emplace_back(std::string(r[i], lens[i]));
      } else {
        row.emplace_back(std::nullopt);
      }
    }
    rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return rows;
}

// --- Admin connection and bootstrap --------------------------------------------

// The account is created locked and unlocked only once it holds its
// grants: a connection can never reach it half made, whether another action
// of this process or another process tries it meanwhile, or this one dies
// between the statements (the next bootstrap finishes the job).
Status bootstrapMySQLAdmin(const Context& ctx, const mysqlAdminConfig& cfg) {
  if (cfg.RootPassword.empty()) {
    return Fail(
        Error("root_password is required when bootstrap_root is true", Code::kInvalidArgument));
  }
  auto root = TRY(MySQLConn::Open(ctx, cfg.rootDSN()));
  const std::string account =
      "'" + escapeLiteral(cfg.AdminUser) + "'@'" + escapeLiteral(cfg.AdminHost) + "'";
  const std::vector<std::string_view> secrets = {cfg.AdminPassword, cfg.RootPassword};
  // If the account exists already, this statement changes nothing, not even its password, and the
  // grant and unlock below still run. That is how a half-finished bootstrap is completed.
  TRY(root->Exec(ctx,
                 "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY '" +
                     escapeLiteral(cfg.AdminPassword) + "' ACCOUNT LOCK",
                 secrets));
  // The grant option is needed because the administrative account passes these privileges on to
  // the users it manages.
  TRY(root->Exec(
      ctx,
      "GRANT " + std::string(kAdminPrivileges) + " ON *.* TO " + account + " WITH GRANT OPTION",
      secrets));
  TRY(root->Exec(ctx, "ALTER USER " + account + " ACCOUNT UNLOCK", secrets));
  return root->Exec(ctx, "FLUSH PRIVILEGES", secrets);
}

Result<std::unique_ptr<MySQLConn>> openMySQLAdmin(const Context& ctx, const mysqlAdminConfig& cfg) {
  auto first = MySQLConn::Open(ctx, cfg.adminDSN());
  if (first) return first;
  // A server out of reach has nothing to bootstrap.
  if (!cfg.BootstrapRoot || first.error().Is(Code::kUnavailable)) return first;
  std::unique_lock lock(BootstrapMutex(), std::defer_lock);
  // Waits in steps of 100 ms so that an action whose context ends leaves the queue. Once taken,
  // the lock is held until return, covering the bootstrap and the final connection attempt.
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) {
    if (ctx.Done()) return Fail(ctx.Err());
  }
  // The action that held the lock may have made the account meanwhile.
  first = MySQLConn::Open(ctx, cfg.adminDSN());
  if (first || first.error().Is(Code::kUnavailable)) return first;
  // If the bootstrap fails too, the error carries both causes: why the administrative login was
  // refused and what stopped the bootstrap.
  if (auto st = bootstrapMySQLAdmin(ctx, cfg); !st) {
    return Fail(
        Wrapf(st.error(), "admin connect failed: {}; bootstrap failed", first.error().Message()));
  }
  return MySQLConn::Open(ctx, cfg.adminDSN());
}

Result<std::unique_ptr<MySQLConn>> openMySQLAdmin(const Context& ctx, const std::string& path) {
  // Reading the file on each call means changed credentials apply to the next action without a
  // restart.
  mysqlAdminConfig cfg = TRY(loadMySQLAdminConfig(path));
  return openMySQLAdmin(ctx, cfg);
}

}  // namespace tarnhold::databases
