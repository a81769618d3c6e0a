#include "db/pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/resolve.h"
#include "db/mask.h"

namespace tarnhold::db {

namespace {

using namespace std::chrono_literals;

// How long a connection whose statement was cut off may take, in the
// background, to cancel it and wind down before it is given up instead of
// being reused.
constexpr auto kWindDownTimeout = 5s;
// How long closing the pool lets such wind-downs carry on before cutting
// them short.
constexpr auto kCloseGrace = 1s;
// Deadline for the rollback a destroyed Tx sends on its own.
constexpr auto kTxCleanupTimeout = 5s;
constexpr auto kPingTimeout = 10s;

// libpq messages end with a newline and may continue on tab-indented lines.
std::string CleanMessage(const char* msg) {
  std::string out;
  if (!msg) return out;
  bool space = false;
  for (const char* p = msg; *p; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// The client quotes the offending part of a bad string: the whole URL or a
// token that may be the password itself. Neither reaches an error text.
std::string Redact(std::string msg, std::string_view conninfo) {
  auto replace_all = [&msg](const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto pos = msg.find(from); pos != std::string::npos;
         pos = msg.find(from, pos + to.size())) {
      msg.replace(pos, from.size(), to);
    }
  };
  std::string masked = MaskURL(conninfo);
  if (masked == conninfo) return msg;
  replace_all(std::string(conninfo), masked);
  if (std::string pw(URLPassword(conninfo)); !pw.empty()) {
    replace_all("\"" + pw + "\"", "\"****\"");
    // A keyword-form password with an unquoted space parses as several
    // words, and the client quotes the one it stumbles on.
    for (size_t i = 0; i < pw.size();) {
      size_t end = pw.find_first_of(" \t\n\r", i);
      if (end == std::string::npos) end = pw.size();
      if (end > i) replace_all("\"" + pw.substr(i, end - i) + "\"", "\"****\"");
      i = end + 1;
    }
  }
  return msg;
}

std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0;;) {
    size_t comma = s.find(',', i);
    out.push_back(s.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
    if (comma == std::string::npos) return out;
    i = comma + 1;
  }
}

// Connection parameters that override the connection string.
using Overrides = std::vector<std::pair<std::string, std::string>>;

// The client looks host names up inside its connect call, where no deadline
// or stop reaches it. The names are looked up here instead, under the
// caller's context, and the connection dials the addresses found (hostaddr)
// while keeping the names for TLS checks and the password file. Every
// address of a name becomes a host entry of its own, so the client still
// tries them in turn. Nothing is overridden when the string gives addresses
// already or names no host (the client's defaults apply).
Result<Overrides> DialOverrides(const Context& ctx, const std::string& conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (errmsg) PQfreemem(errmsg);
  if (!opts) return Overrides{};  // the client reports the bad string itself
  std::string host, hostaddr, port;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    std::string_view key(o->keyword);
    std::string val = o->val ? o->val : "";
    if (key == "host") host = val;
    if (key == "hostaddr") hostaddr = val;
    if (key == "port") port = val;
  }
  PQconninfoFree(opts);
  if (!hostaddr.empty()) return Overrides{};
  if (host.empty()) return Overrides{};
  std::vector<std::string> hosts = SplitList(host);
  std::vector<std::string> ports = port.empty() ? std::vector<std::string>{} : SplitList(port);
  bool port_each = ports.size() > 1;
  if (port_each && ports.size() != hosts.size()) return Overrides{};  // the client says why
  std::vector<std::string> out_hosts, out_addrs, out_ports;
  std::optional<Error> lookup_error;
  bool any_name = false;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& h = hosts[i];
    std::vector<std::string> addrs;
    if (h.empty() || h.front() == '/' || h.front() == '@' || IsIPLiteral(h)) {
      addrs.push_back("");  // nothing to look up
    } else {
      any_name = true;
      auto found = LookupHost(ctx, h);
      if (!found) {
        if (ctx.Done()) return Fail(found.error());
        if (!lookup_error) lookup_error = found.error();
        continue;  // the next host may do
      }
      addrs = std::move(*found);
    }
    for (auto& a : addrs) {
      out_hosts.push_back(h);
      out_addrs.push_back(std::move(a));
      if (port_each) out_ports.push_back(ports[i]);
    }
  }
  if (out_hosts.empty() && lookup_error)
    return Fail(Error(lookup_error->Message(), Code::kUnavailable));
  if (!any_name) return Overrides{};
  auto join = [](const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ","));
  };
  Overrides over{{"host", join(out_hosts)}, {"hostaddr", join(out_addrs)}};
  if (port_each) over.emplace_back("port", join(out_ports));
  return over;
}

enum class Wait { kReady, kExpired, kCanceled, kFailed };

Error ResultError(const PGresult* res, PGconn* pg) {
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (!sqlstate || !primary) {
    std::string msg = CleanMessage(PQresultErrorMessage(res));
    if (msg.empty()) msg = CleanMessage(PQerrorMessage(pg));
    if (msg.empty()) msg = "unexpected result status";
    return Error(msg, PQstatus(pg) == CONNECTION_OK ? Code::kInternal : Code::kUnavailable);
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  std::string_view state(sqlstate);
  Code code = Code::kUnknown;
  if (state == "23505") {
    code = Code::kAlreadyExists;
  } else if (state.starts_with("08") || state.starts_with("57P")) {
    code = Code::kUnavailable;
  }
  return Error(fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, state),
               code);
}

bool IsErrorStatus(ExecStatusType st) {
  return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY;
}

}  // namespace

// One libpq connection in non-blocking mode. Every wait polls the socket
// together with an eventfd that a context's cancellation writes to, so a
// cancelled caller wakes at once.
class Conn {
 public:
  Conn() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Conn() {
    if (pg_) PQfinish(pg_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Opens a connection. `fixed` replaces the string's host parameters
  // instead of looking its names up.
  static Result<std::unique_ptr<Conn>> Open(const Context& ctx, const std::string& conninfo,
                                            const Overrides& fixed = {});

  Result<Rows> Run(const Context& ctx, std::string_view sql, const Params& params);
  Status RunScript(const Context& ctx, std::string_view sql);

  // Fit to go back to the pool: open, not broken by an aborted statement and
  // outside any transaction.
  bool Reusable() const {
    return !broken_ && !winding_down_ && PQstatus(pg_) == CONNECTION_OK &&
           PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }
  // A statement was cut off by its caller's context while in flight: the
  // connection must cancel it and read what is left before anyone else may
  // use it (WindDown).
  bool WindingDown() const { return winding_down_; }
  // Cancels the statement that was cut off and reads its results, within
  // ctx. Afterwards the connection is either reusable or broken.
  void WindDown(const Context& ctx, const std::string& conninfo);
  // An idle connection the server has closed (restart, idle timeout) has
  // become readable; read what is there and tell whether it is still good.
  bool StillAlive();

 private:
  Wait WaitFor(const Context& ctx, short events);
  Status Flush(const Context& ctx);
  Result<Rows> Collect(const Context& ctx);
  enum class Cancel { kDelivered, kNotSent, kUnknown };
  Cancel sendCancel(const Context& ctx, const std::string& conninfo);
  Error ConnError(std::string_view op) const {
    std::string msg = CleanMessage(PQerrorMessage(pg_));
    return Error(msg.empty() ? std::string(op) : fmt::format("{}: {}", op, msg),
                 Code::kUnavailable);
  }

  PGconn* pg_ = nullptr;
  int wake_fd_;
  bool broken_ = false;
  bool winding_down_ = false;
};

Wait Conn::WaitFor(const Context& ctx, short events) {
  auto drain = [this] {
    uint64_t count;
    while (read(wake_fd_, &count, sizeof count) > 0) {
    }
  };
  drain();
  int fd = wake_fd_;
  auto reg = ctx.OnCancel([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  });
  for (;;) {
    if (ctx.Canceled()) return Wait::kCanceled;
    auto left = ctx.Remaining();
    if (left && *left <= 0ns) return Wait::kExpired;
    pollfd fds[2] = {{PQsocket(pg_), events, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts;
    if (left) {
      ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
      ts.tv_nsec = (*left - std::chrono::seconds(ts.tv_sec)).count();
    }
    int n = ppoll(fds, 2, left ? &ts : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (fds[0].revents != 0) return Wait::kReady;
    if (fds[1].revents != 0) drain();  // the loop head sees the cancellation
  }
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const std::string& conninfo,
                                         const Overrides& fixed) {
  auto fail = [](Error err) { return Fail(Wrap(err, "failed to connect")); };
  if (ctx.Done()) return fail(ctx.Err());
  auto conn = std::make_unique<Conn>();
  if (conn->wake_fd_ < 0) return Fail(Error::FromErrno("eventfd", errno));
  auto over = fixed.empty() ? DialOverrides(ctx, conninfo) : Result<Overrides>(fixed);
  if (!over) return fail(over.error());
  if (over->empty()) {
    conn->pg_ = PQconnectStart(conninfo.c_str());
  } else {
    // The string comes in as an expanded dbname; later entries override it.
    std::vector<const char*> keys{"dbname"}, vals{conninfo.c_str()};
    for (const auto& [k, v] : *over) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    conn->pg_ = PQconnectStartParams(keys.data(), vals.data(), 1);
  }
  if (!conn->pg_) return fail(Error("out of memory", Code::kInternal));
  // Server notices ("table does not exist, skipping", a session's last
  // words) would go straight to stderr, outside the daemon's log format.
  PQsetNoticeProcessor(
      conn->pg_, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn->pg_) == CONNECTION_BAD) {
    return fail(
        Error(Redact(CleanMessage(PQerrorMessage(conn->pg_)), conninfo), Code::kUnavailable));
  }
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return fail(
          Error(Redact(CleanMessage(PQerrorMessage(conn->pg_)), conninfo), Code::kUnavailable));
    }
    switch (conn->WaitFor(ctx, st == PGRES_POLLING_READING ? POLLIN : POLLOUT)) {
      case Wait::kReady:
        break;
      case Wait::kExpired:
      case Wait::kCanceled:
        return fail(ctx.Err());
      case Wait::kFailed:
        return fail(Error::FromErrno("poll", errno));
    }
    st = PQconnectPoll(conn->pg_);
  }
  if (PQsetnonblocking(conn->pg_, 1) != 0) return fail(conn->ConnError("set non-blocking"));
  return conn;
}

bool Conn::StillAlive() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  // A server ending the session sends a last error, then closes: read until
  // the socket is quiet, and a close shows up as a bad status.
  for (int i = 0; i < 4; ++i) {
    pollfd pfd{PQsocket(pg_), POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) return true;
    if (!PQconsumeInput(pg_) || PQstatus(pg_) != CONNECTION_OK) return false;
    while (PGnotify* n = PQnotifies(pg_)) PQfreemem(n);
  }
  return false;  // still talking while idle: not to be trusted
}

Status Conn::Flush(const Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return Ok();
    if (r < 0) {
      broken_ = true;
      return Fail(ConnError("send"));
    }
    switch (WaitFor(ctx, POLLOUT | POLLIN)) {
      case Wait::kReady:
        if (!PQconsumeInput(pg_)) {
          broken_ = true;
          return Fail(ConnError("send"));
        }
        break;
      case Wait::kExpired:
      case Wait::kCanceled:
        // Half a message on the wire: the connection cannot be reused.
        broken_ = true;
        return Fail(ctx.Err());
      case Wait::kFailed:
        broken_ = true;
        return Fail(Error::FromErrno("poll", errno));
    }
  }
}

// The cancel request is a statement on a connection of its own to the very
// server this one talks to, so it is bound to ctx like any other (the
// client's own cancel call has no time-out and hangs on a stopped server).
// Only a request known to be delivered, or known never to have left, lets
// the connection be reused: a late one could hit a later statement.
Conn::Cancel Conn::sendCancel(const Context& ctx, const std::string& conninfo) {
  Overrides same_server{{"host", PQhost(pg_) ? PQhost(pg_) : ""},
                        {"port", PQport(pg_) ? PQport(pg_) : ""}};
  if (const char* addr = PQhostaddr(pg_); addr && *addr) same_server.emplace_back("hostaddr", addr);
  auto other = Open(ctx, conninfo, same_server);
  if (!other) return Cancel::kNotSent;
  auto sent =
      (*other)->Run(ctx, "SELECT pg_cancel_backend($1)", {Text(std::to_string(PQbackendPID(pg_)))});
  return sent ? Cancel::kDelivered : Cancel::kUnknown;
}

void Conn::WindDown(const Context& ctx, const std::string& conninfo) {
  if (!winding_down_) return;
  Cancel cancel = sendCancel(ctx, conninfo);
  bool drained = true;
  for (;;) {
    while (drained && PQisBusy(pg_)) {
      if (WaitFor(ctx, POLLIN) != Wait::kReady || !PQconsumeInput(pg_)) drained = false;
    }
    if (!drained) break;
    PGresult* res = PQgetResult(pg_);
    if (!res) break;
    PQclear(res);
  }
  winding_down_ = false;
  if (!drained || cancel == Cancel::kUnknown) broken_ = true;
}

Result<Rows> Conn::Collect(const Context& ctx) {
  std::optional<Error> first_error;
  Rows last;
  for (;;) {
    while (PQisBusy(pg_)) {
      switch (WaitFor(ctx, POLLIN)) {
        case Wait::kReady:
          break;
        case Wait::kExpired:
        case Wait::kCanceled:
          // The caller gets its answer now; the cancel and the rest of the
          // statement are dealt with in the background (Pool::Release).
          winding_down_ = true;
          return Fail(ctx.Err());
        case Wait::kFailed:
          broken_ = true;
          return Fail(Error::FromErrno("poll", errno));
      }
      if (!PQconsumeInput(pg_)) {
        broken_ = true;
        return Fail(ConnError("receive"));
      }
    }
    PGresult* res = PQgetResult(pg_);
    if (!res) break;
    Rows rows(res);
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // COPY is not spoken here; the connection is left mid-protocol.
      broken_ = true;
      return Fail(Error("COPY is not supported", Code::kInvalidArgument));
    }
    if (IsErrorStatus(st)) {
      if (!first_error) first_error = ResultError(res, pg_);
    } else {
      last = std::move(rows);
    }
  }
  if (first_error) return Fail(*first_error);
  return last;
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, const Params& params) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (winding_down_) return Fail(Error("connection is cancelling a statement", Code::kUnavailable));
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(pg_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                         nullptr, nullptr, 0)) {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return Fail(ConnError("send query"));
  }
  TRY(Flush(ctx));
  return Collect(ctx);
}

Status Conn::RunScript(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (winding_down_) return Fail(Error("connection is cancelling a statement", Code::kUnavailable));
  std::string text(sql);
  if (!PQsendQuery(pg_, text.c_str())) {
    if (PQstatus(pg_) != CONNECTION_OK) broken_ = true;
    return Fail(ConnError("send query"));
  }
  TRY(Flush(ctx));
  TRY(Collect(ctx));
  return Ok();
}

// ---- Querier ----------------------------------------------------------

Result<int64_t> Querier::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = TRY(Query(ctx, sql, params));
  return rows.Affected();
}

// ---- Pool -------------------------------------------------------------

struct Pool::Impl {
  std::string conninfo;
  int max_conns = 4;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> idle;  // guarded by mu
  int open = 0;         // guarded by mu: idle + lent out + connecting + winding down
  bool closed = false;  // guarded by mu
  // Connections whose statement was cut off wind down on helpers of their
  // own, off their callers' time; Close gives them a moment, then cuts them
  // short and waits.
  std::vector<std::future<void>> winding;  // guarded by mu
  std::pair<Context, std::function<void()>> background = Context::Background().WithCancel();

  void WindDown(Pool* pool, std::unique_ptr<Conn> conn);
};

void Pool::Impl::WindDown(Pool* pool, std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu);
  std::erase_if(winding, [](const std::future<void>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  });
  if (!closed) {
    try {
      winding.push_back(
          std::async(std::launch::async, [this, pool, conn = std::move(conn)]() mutable {
            conn->WindDown(background.first.WithTimeout(kWindDownTimeout), conninfo);
            pool->Release(std::move(conn));
          }));
      return;
    } catch (const std::system_error&) {
      // No helper to be had: the connection is closed instead.
    }
  }
  --open;
  cv.notify_one();
}

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Pool>> Pool::Create(std::string conninfo) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &errmsg);
  if (!opts) {
    std::string msg = errmsg ? Redact(CleanMessage(errmsg), conninfo) : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    return Fail(Error(msg, Code::kInvalidArgument));
  }
  PQconninfoFree(opts);
  auto impl = std::make_unique<Impl>();
  impl->conninfo = std::move(conninfo);
  impl->max_conns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  return std::unique_ptr<Pool>(new Pool(std::move(impl)));
}

int Pool::MaxConns() const { return impl_->max_conns; }

Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  Impl& im = *impl_;
  // Registered before the lock is taken: an already-cancelled context runs
  // the callback at once, and the callback takes the lock itself.
  auto reg = ctx.OnCancel([&im] {
    std::lock_guard lock(im.mu);
    im.cv.notify_all();
  });
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool open_new = false;
    {
      std::unique_lock lock(im.mu);
      for (;;) {
        if (im.closed) return Fail(Error("closed pool", Code::kFailedPrecondition));
        if (ctx.Done()) return Fail(ctx.Err());
        if (!im.idle.empty()) {
          conn = std::move(im.idle.back());
          im.idle.pop_back();
          break;
        }
        if (im.open < im.max_conns) {
          ++im.open;
          open_new = true;
          break;
        }
        if (auto deadline = ctx.Deadline()) {
          im.cv.wait_until(lock, *deadline);
        } else {
          im.cv.wait(lock);
        }
      }
    }
    if (open_new) {
      auto opened = Conn::Open(ctx, im.conninfo);
      if (!opened) {
        std::lock_guard lock(im.mu);
        --im.open;
        im.cv.notify_one();
        return Fail(opened.error());
      }
      return std::move(*opened);
    }
    if (conn->StillAlive()) return conn;
    Release(std::move(conn));  // counts it out and wakes a waiter
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  Impl& im = *impl_;
  if (conn->WindingDown()) return im.WindDown(this, std::move(conn));
  bool keep = conn->Reusable();
  {
    std::lock_guard lock(im.mu);
    if (keep && !im.closed) {
      im.idle.push_back(std::move(conn));
    } else {
      --im.open;
    }
    im.cv.notify_one();
  }
  conn.reset();  // closes a discarded connection outside the lock
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  std::vector<std::future<void>> winding;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle.swap(impl_->idle);
    winding.swap(impl_->winding);
    impl_->open -= static_cast<int>(idle.size());
    impl_->cv.notify_all();
  }
  // A healthy server takes the cancel requests in milliseconds: give them a
  // moment, then cut the rest short (a stopped server would hold the close).
  auto until = std::chrono::steady_clock::now() + kCloseGrace;
  for (auto& f : winding) f.wait_until(until);
  impl_->background.second();
  winding.clear();  // waits for each helper, which the cancellation cut short
}

Result<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  auto conn = TRY(Acquire(ctx));
  auto rows = conn->Run(ctx, sql, params);
  Release(std::move(conn));
  return rows;
}

Status Pool::ExecScript(const Context& ctx, std::string_view sql) {
  auto conn = TRY(Acquire(ctx));
  auto st = conn->RunScript(ctx, sql);
  Release(std::move(conn));
  return st;
}

Status Pool::Ping(const Context& ctx) {
  // An empty statement: one round trip, no parsing or planning.
  return ExecScript(ctx, ";");
}

Result<Tx> Pool::Begin(const Context& ctx) {
  auto conn = TRY(Acquire(ctx));
  if (auto st = conn->RunScript(ctx, "BEGIN"); !st) {
    Release(std::move(conn));
    return Fail(st.error());
  }
  return Tx(this, std::move(conn));
}

// ---- Tx ---------------------------------------------------------------

Tx::Tx(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

Tx::Tx(Tx&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), done_(other.done_) {
  other.done_ = true;
}

Tx::~Tx() {
  if (!done_ && conn_) {
    [[maybe_unused]] auto st = Rollback(Context::Background().WithTimeout(kTxCleanupTimeout));
  }
  if (conn_) pool_->Release(std::move(conn_));
}

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (done_) return Fail(Error("tx is closed", Code::kFailedPrecondition));
  return conn_->Run(ctx, sql, params);
}

Status Tx::ExecScript(const Context& ctx, std::string_view sql) {
  if (done_) return Fail(Error("tx is closed", Code::kFailedPrecondition));
  return conn_->RunScript(ctx, sql);
}

Status Tx::Commit(const Context& ctx) {
  if (done_) return Fail(Error("tx is closed", Code::kFailedPrecondition));
  done_ = true;
  auto rows = conn_->Run(ctx, "COMMIT", {});
  pool_->Release(std::move(conn_));
  if (!rows) return Fail(rows.error());
  // A transaction that failed earlier answers COMMIT with a rollback.
  if (rows->Command() == "ROLLBACK") {
    return Fail(Error("commit unexpectedly resulted in rollback", Code::kFailedPrecondition));
  }
  return Ok();
}

Status Tx::Rollback(const Context& ctx) {
  if (done_) return Ok();
  done_ = true;
  auto rows = conn_->Run(ctx, "ROLLBACK", {});
  pool_->Release(std::move(conn_));
  if (!rows) return Fail(rows.error());
  return Ok();
}

Result<std::unique_ptr<Pool>> OpenPool(const Context& ctx, const std::string& url) {
  Context ping_ctx = ctx.WithTimeout(kPingTimeout);
  auto pool = TRY_CTX(Pool::Create(url), "create pool");
  TRY_CTX(pool->Ping(ping_ctx), "ping");
  return pool;
}

}  // namespace tarnhold::db
