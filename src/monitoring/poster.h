// The common form of every metrics post to the panel: a compact JSON body
// POSTed to the worker's URL with "Content-Type", "X-Agent-Token" and
// "X-Node-Id", under the worker's overall time-out. Only 307/308 redirects
// to the same scheme, host and port are followed; the caller reads success
// from the final status alone (below 300 after that) and never the body.
//
// Thread safety: Post may be called concurrently; the poster is immutable.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace tarnhold::monitoring {

// How many same-origin 307/308 answers one post follows.
inline constexpr int kMaxRedirects = 10;

class MetricsPoster {
 public:
  MetricsPoster(std::shared_ptr<http::Client> client, std::string url, std::string token,
                std::string node_id, std::chrono::seconds timeout);

  // The final status, or the transport error.
  Result<long> Post(const Context& ctx, std::string body) const;

  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<http::Client> client_;
  std::string url_, token_, node_id_;
  std::chrono::seconds timeout_;
};

// A status the workers count as delivered: below 300 once redirects that
// may be followed were followed (other 3xx answers failed to deliver).
inline bool Delivered(long status) { return status < 300; }

// A fresh libcurl client for a worker of its own.
std::shared_ptr<http::Client> NewHttpClient();

}  // namespace tarnhold::monitoring
