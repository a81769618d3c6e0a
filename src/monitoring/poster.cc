/*
 * Builds each metrics request from values fixed at construction, so one Post leaves nothing behind
 * for the next.
 */
#include "monitoring/poster.h"

namespace tarnhold::monitoring {

MetricsPoster::MetricsPoster(std::shared_ptr<http::Client> client, std::string url,
                             std::string token, std::string node_id, std::chrono::seconds timeout)
    : client_(std::move(client)),
      url_(std::move(url)),
      token_(std::move(token)),
      node_id_(std::move(node_id)),
      timeout_(timeout) {}

// An answer such as 500 comes back as a value, not as an error, so a caller has to check both the
// result and Delivered.
Result<long> MetricsPoster::Post(const Context& ctx, std::string body) const {
  http::PostRequest req;
  req.url = url_;
  req.body = std::move(body);
  req.headers = {
      {"Content-Type", "application/json"}, {"X-Agent-Token", token_}, {"X-Node-Id", node_id_}};
  req.timeout = timeout_;
  req.max_redirects = kMaxRedirects;
  return client_->Post(ctx, req);
}

std::shared_ptr<http::Client> NewHttpClient() { return std::make_shared<http::CurlClient>(); }

}  // namespace tarnhold::monitoring
