// A real HTTP/1.1 endpoint on 127.0.0.1 for tests of code that POSTs: it
// accepts connections on its own thread, records each request exactly as it
// arrived (method, target, headers in order, body) and answers with the
// status it is told, optionally after a delay. One connection at a time,
// "Connection: close" on every answer; bodies need a Content-Length.
//
// Thread safety: all member functions may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnhold::testing {

class HttpReceiver {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
  };

  HttpReceiver();
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path = "/") const;

  // How the next requests are answered.
  void Respond(int status, std::string body = "", std::chrono::milliseconds delay = {});

  // A one-off answer with extra headers (e.g. "Location"), a body and a
  // delay, used for the next request before the standing one; several
  // queue up in order.
  void RespondOnce(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string body = "", std::chrono::milliseconds delay = {});

  std::vector<Request> Requests() const;
  // Waits up to `timeout` for at least n requests; returns whether they came.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends serve() and any delay
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;       // guarded by mu_
  int status_ = 200;                    // guarded by mu_
  std::string body_;                    // guarded by mu_
  std::chrono::milliseconds delay_{0};  // guarded by mu_
  struct Once {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay;
  };
  std::vector<Once> once_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound, then released).
int ClosedPort();

}  // namespace tarnhold::testing
