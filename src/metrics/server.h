// The metrics endpoint: a minimal HTTP/1.1 server that answers
// "GET /metrics" with the registry's text exposition and closes the
// connection after each answer. Anything else is 404 (other paths) or 405
// (other methods).
//
// One connection is served at a time: a scrape is small and Prometheus
// scrapes one target serially. A client gets kIoTimeout to send its request
// head (at most 8 KiB) and to take the answer, so a stalled client holds the
// endpoint for seconds, never longer, and never touches the event flow.
//
// Thread safety: Serve runs on one task; the registry it renders is safe
// for concurrent updates.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "metrics/registry.h"

namespace tarnhold::metrics {

inline constexpr std::chrono::seconds kIoTimeout{5};

class Server {
 public:
  // Binds host (a numeric IPv4 or IPv6 address) and port now, so a taken
  // port or a bad address fails start-up rather than the first scrape.
  // Port 0 takes a free port (tests).
  static Result<std::unique_ptr<Server>> Listen(const std::string& host, int port,
                                                const Registry& registry);

  // The bound port.
  int port() const { return port_; }

  // Serves until ctx is cancelled, then returns the context's error as
  // every daemon task does.
  Status Serve(const Context& ctx);

 private:
  Server(UniqueFd listener, int port, const Registry& registry);
  void handle(int fd, int wake_fd);

  UniqueFd listener_;
  int port_;
  const Registry& registry_;
};

}  // namespace tarnhold::metrics
