/*
 * Serves the metrics registry over HTTP. Listen binds a non-blocking socket and passes it to the
 * private constructor, so a Server that exists is already listening. Serve waits on that socket
 * together with an eventfd that is written when the context is cancelled, and gives each accepted
 * connection, with the same eventfd, to handle, which reads one request head, renders the registry
 * if asked and sends one answer. The eventfd is never read here, so once written it stays readable
 * and ends both the accept loop and a wait for request bytes.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace tarnhold::metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRequestHead = 8 << 10;

// Rounds up, so 0.3 ms left gives 1 and a result of 0 means the deadline has really passed. The
// clamp matters because poll takes a negative timeout as no limit.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable; false on the deadline, a hang-up without
// data, or a stop through wake_fd.
bool WaitReadable(int fd, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    int ms = MillisLeft(deadline);
    if (ms == 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, 2, ms);
    // A signal restarts the loop, which works out the remaining time again, so repeated signals do
    // not extend the deadline.
    if (n < 0 && errno == EINTR) continue;
    // A stop wins over pending data. A hang-up on fd also counts as readable: the recv that
    // follows returns the leftover bytes or 0.
    return n > 0 && p[1].revents == 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0;
  }
}

std::string Answer(int status, std::string_view reason, std::string_view content_type,
                   std::string_view body, bool head_only) {
  // Content-Length is the size of the full body even when head_only leaves it out, so HEAD reports
  // the same headers as GET.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, content_type, body.size());
  if (!head_only) out += body;
  return out;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port,
                                               const Registry& registry) {
  // Brackets keep the colons of an IPv6 address apart from the port in error texts: ::1 and 9100
  // give [::1]:9100.
  const std::string where = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                : fmt::format("{}:{}", host, port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return Fail(Errorf(Code::kInvalidArgument, "metrics listen {}: not a numeric address", where));
  }
  // The casts above wrap a port outside 16 bits, for example 70000 to 4464, so this check has to
  // come before addr is used.
  if (port < 0 || port > 65535) {
    return Fail(Errorf(Code::kInvalidArgument, "metrics listen {}: bad port", where));
  }
  // Non-blocking, so accept4 in Serve returns at once if the client disappears between poll and
  // accept.
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid())
    return Fail(Wrapf(Error::FromErrno("socket", errno), "metrics listen {}", where));
  // Lets a restarted process bind the port while old connections still sit in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return Fail(Wrapf(Error::FromErrno("bind", errno), "metrics listen {}", where));
  }
  if (::listen(fd.get(), 16) != 0) {
    return Fail(Wrapf(Error::FromErrno("listen", errno), "metrics listen {}", where));
  }
  // Port 0 makes the kernel choose, so the real port is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  (void)::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
  int bound_port = bound.ss_family == AF_INET6
                       ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Server>(new Server(std::move(fd), bound_port, registry));
}

// The registry is held by reference and must outlive the Server.
Server::Server(UniqueFd listener, int port, const Registry& registry)
    : listener_(std::move(listener)), port_(port), registry_(registry) {}

Status Server::Serve(const Context& ctx) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail(Error::FromErrno("eventfd", errno));
  // The callback holds only the raw descriptor number; wake is declared before on_cancel and is
  // therefore destroyed after it.
  auto on_cancel = ctx.OnCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });
  while (!ctx.Done()) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so control reaches the continue below
    // and ctx is checked again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    // The accepted socket does not inherit O_NONBLOCK on Linux. It has to block for the send
    // timeout in handle to work.
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;  // the client gave up, or no descriptor left: next one
    handle(conn.get(), wake.get());
  }
  return Fail(ctx.Err());
}

void Server::handle(int fd, int wake_fd) {
  // One deadline is shared by reading the head and sending the answer.
  const auto deadline = Clock::now() + kIoTimeout;
  std::string head;
  char buf[2048];
  size_t end;
  // The whole head is searched again after each read, so a blank line split over two reads is
  // still found.
  while ((end = head.find("\r\n\r\n")) == std::string::npos &&
         (end = head.find("\n\n")) == std::string::npos) {
    // The size is tested before reading: at exactly 8192 bytes one more read of up to 2048 is
    // allowed, so head holds at most 10240.
    if (head.size() > kMaxRequestHead || !WaitReadable(fd, wake_fd, deadline)) return;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }

  // For "GET /metrics?x=1 HTTP/1.1" the method is GET, the target /metrics?x=1 and the path
  // /metrics. Without a space the target stays empty, so a bare "GET" ends in 404.
  std::string_view line(head.data(), std::min(head.find_first_of("\r\n"), end));
  std::string_view method = line.substr(0, line.find(' '));
  std::string_view target;
  if (size_t sp = line.find(' '); sp != line.npos) {
    target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
  }
  std::string_view path = target.substr(0, target.find('?'));
  bool head_only = method == "HEAD";

  std::string answer;
  if (method != "GET" && !head_only) {
    answer = Answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "GET only\n", false);
  } else if (path != "/metrics") {
    answer = Answer(404, "Not Found", "text/plain; charset=utf-8", "see /metrics\n", head_only);
  } else {
    answer = Answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", registry_.Render(),
                    head_only);
  }

  // A client that does not take the answer in time is dropped.
  timeval tv{};
  // At least 1 ms, because a zero SO_SNDTIMEO means no timeout. 3250 ms becomes 3 s and 250000 µs.
  int ms = std::max(MillisLeft(deadline), 1);
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  std::string_view rest = answer;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A send may take part of the data, so rest shrinks by what was accepted.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tarnhold::metrics
