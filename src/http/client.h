// Outgoing HTTP: the seam through which workers POST their reports, and its
// libcurl implementation. A call sends one request and reports the status
// line's code; the response body is never read.
//
// Thread safety: implementations are safe for concurrent use; CurlClient
// uses one easy handle per call and never raises signals.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold::http {

struct PostRequest {
  std::string url;
  std::string body;  // sent as is
  std::vector<std::pair<std::string, std::string>>
      headers;                               // sent in order; caller adds Content-Type
  std::chrono::milliseconds timeout{10000};  // the whole exchange
};

class Client {  // the seam; implementations are safe for concurrent use
 public:
  virtual ~Client() = default;
  // The HTTP status code when a response arrived (any status); an error when none did
  // (resolve/connect failure, time-out, cancellation via ctx). The body is not read.
  virtual Result<long> Post(const Context& ctx, const PostRequest& req) = 0;
};

// Speaks http and https only and follows no redirects. Errors name the
// destination without its credentials or query: "post http://host:port/path:
// <reason>", coded kDeadlineExceeded for a time-out, kCanceled or
// kDeadlineExceeded when ctx ended, kInvalidArgument for a bad URL or a header
// that would split the request, kUnavailable otherwise.
class CurlClient final : public Client {
 public:
  CurlClient();
  Result<long> Post(const Context& ctx, const PostRequest& req) override;
};

}  // namespace tarnhold::http
