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
  std::chrono::milliseconds timeout{10000};  // the whole exchange, redirects included
  // How many 307/308 answers pointing to the same scheme, host and port are
  // followed (the POST is sent again, body and headers unchanged). Any
  // other redirect, or one past the limit, is returned as its status: a
  // 301/302/303 would turn the POST into a bodiless GET, and following to
  // another host would hand it the headers.
  int max_redirects = 0;
};

class Client {  // the seam; implementations are safe for concurrent use
 public:
  virtual ~Client() = default;
  // The HTTP status code when a response arrived (any status); an error when none did
  // (resolve/connect failure, time-out, cancellation via ctx). The body is not read.
  virtual Result<long> Post(const Context& ctx, const PostRequest& req) = 0;
};

// Speaks http and https only and follows redirects only as max_redirects says. Errors name the
// destination without its credentials or query: "post http://host:port/path:
// <reason>", coded kDeadlineExceeded for a time-out, kCanceled or
// kDeadlineExceeded when ctx ended, kInvalidArgument for a bad URL or a header
// that would split the request, kUnavailable otherwise.
class CurlClient final : public Client {
 public:
  CurlClient();
  Result<long> Post(const Context& ctx, const PostRequest& req) override;

 private:
  // One request; `location` receives the absolute target of a redirect.
  Result<long> postOnce(const Context& ctx, const PostRequest& req, std::string* location);
};

}  // namespace tarnhold::http
