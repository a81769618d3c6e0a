/*
 * A loopback HTTP server for tests that records requests and sends prepared answers. The
 * constructor binds a port and starts one thread, which handles connections one after another.
 * Test threads set answers and read the recorded requests under mu_, the lock the server thread
 * also takes to store a request and pick its reply. Every wait of that thread also watches an
 * eventfd, which the destructor signals to stop it.
 */
#include "support/http_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tarnhold::testing {

namespace {

// The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads it
// back. The caller owns the returned descriptor.
int BindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http receiver: cannot bind 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits for fd to become readable; false when woken through wake_fd instead.
bool WaitReadable(int fd, int wake_fd, int timeout_ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = ::poll(p, 2, timeout_ms);
  // A wake-up wins even if fd is ready too. Timeouts and poll errors also give false.
  return n > 0 && p[1].revents == 0 && p[0].revents != 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

HttpReceiver::HttpReceiver() {
  listen_fd_ = BindLoopback(&port_);
  ::listen(listen_fd_, 16);
  // Both descriptors must exist before the thread starts, since serve polls them at once.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

HttpReceiver::~HttpReceiver() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  // The eventfd is never read, so it stays readable and ends each later wait too. Joining comes
  // before closing because the thread still uses the descriptors.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string HttpReceiver::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Sets the standing answer, used whenever the RespondOnce queue is empty.
void HttpReceiver::Respond(int status, std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  delay_ = delay;
}

void HttpReceiver::RespondOnce(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Queued answers are used up in order, one per complete request.
  once_.push_back({status, std::move(headers), std::move(body), delay});
}

std::vector<HttpReceiver::Request> HttpReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpReceiver::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts everything recorded so far, not just requests arriving after the call.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpReceiver::serve() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void HttpReceiver::handle(int fd) {
  std::string data;
  char buf[4096];
  auto fill = [&] {
    // The five seconds apply to each read, not to the whole request.
    if (!WaitReadable(fd, wake_fd_, 5000)) return false;
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r <= 0) return false;
    data.append(buf, static_cast<size_t>(r));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return;
  }
  Request req;
  // This view points into data, which may reallocate while the body is read, so the parts needed
  // later are copied into req first.
  std::string_view head(data.data(), head_end);
  size_t eol = head.find("\r\n");
  // For "POST /hook HTTP/1.1" the method becomes "POST" and the target "/hook".
  std::string_view line = head.substr(0, eol);
  req.method = std::string(line.substr(0, line.find(' ')));
  line.remove_prefix(line.find(' ') + 1);
  req.target = std::string(line.substr(0, line.find(' ')));
  size_t length = 0;
  // The last header has no line end inside head, so eol becomes npos and the loop stops after
  // storing it.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    size_t colon = h.find(':');
    std::string name(h.substr(0, colon));
    std::string value(colon == h.npos ? "" : Trim(h.substr(colon + 1)));
    if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // The 4 is the blank-line separator: with head_end 60 and length 10, 74 bytes are needed.
  while (data.size() < head_end + 4 + length) {
    if (!fill()) return;
  }
  req.body = data.substr(head_end + 4, length);

  int status;
  std::string body;
  std::chrono::milliseconds delay;
  std::string extra;
  {
    std::lock_guard lock(mu_);
    // Recorded before the delay, so WaitForRequests can return while the reply is still held back.
    requests_.push_back(std::move(req));
    status = status_;
    body = body_;
    delay = delay_;
    if (!once_.empty()) {
      status = once_.front().status;
      body = once_.front().body;
      delay = once_.front().delay;
      for (const auto& [name, value] : once_.front().headers) extra += name + ": " + value + "\r\n";
      once_.erase(once_.begin());
    }
  }
  cv_.notify_all();
  if (delay.count() > 0) {
    pollfd p = {wake_fd_, POLLIN, 0};
    // Serves as a sleep that can be interrupted: 0 means the delay has passed, anything else drops
    // the connection unanswered.
    if (::poll(&p, 1, static_cast<int>(delay.count())) != 0) return;
  }
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Status\r\n" + extra +
                       "Content-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
  (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// Binds to learn a free port, then releases it, so connections are refused as long as nothing else
// takes it.
int ClosedPort() {
  int port = 0;
  int fd = BindLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace tarnhold::testing
