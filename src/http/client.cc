#include "http/client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/format.h"

namespace tarnhold::http {

namespace {

// How long one wait for socket activity lasts at most; cancellation wakes
// it at once, this only bounds a missed wake-up.
constexpr std::chrono::milliseconds kPollSlice{1000};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// scheme://host[:port]/path: enough for an operator to know where a report
// went, without user, password or query (which may carry a token).
std::string Destination(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "(bad url)";
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  std::string dest = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (std::string port = part(CURLUPART_PORT); !port.empty()) dest += ":" + port;
  return dest + part(CURLUPART_PATH);
}

// "scheme://host:port" with the scheme's default port filled in; empty for
// a URL that does not parse.
std::string Origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  std::string host = part(CURLUPART_HOST, 0);
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  return part(CURLUPART_SCHEME, 0) + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool SplitsRequest(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

Result<Slist> BuildHeaders(const PostRequest& req) {
  Slist list;
  auto append = [&](const std::string& line) -> Status {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return Fail(Error("out of memory", Code::kInternal));
    (void)list.release();
    list.reset(next);
    return Ok();
  };
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of(": \t") != name.npos || SplitsRequest(name) ||
        SplitsRequest(value)) {
      return Fail(Errorf(Code::kInvalidArgument, "invalid header {}", Quote(name)));
    }
    has_expect = has_expect || strncasecmp(name.c_str(), "Expect", 7) == 0;
    // "Name;" is how libcurl sends a header with an empty value.
    TRY(append(value.empty() ? name + ";" : name + ": " + value));
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!has_expect) TRY(append("Expect:"));
  return list;
}

// The body is not read: the first chunk of it ends the transfer, which the
// caller then treats as the success it is.
size_t StopAtBody(char*, size_t, size_t, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

// Keeps the Location header of the latest response (a new status line
// starts a new response). It is read from the headers rather than asked of
// libcurl afterwards: libcurl works out a redirect's target only for a
// transfer that ran to its end, and ours ends at the first body byte, which
// a real server's 307 usually has ("Redirecting to ...").
size_t KeepLocation(char* data, size_t size, size_t n, void* userdata) {
  auto* location = static_cast<std::string*>(userdata);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    location->clear();
  } else if (line.size() > 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    location->assign(line);
  }
  return size * n;
}

// The absolute URL of `location` read against `base`; empty when it does
// not resolve.
std::string ResolveAgainst(const std::string& base, const std::string& location) {
  if (location.empty()) return "";
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return "";
  }
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

Code CodeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Code::kDeadlineExceeded;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Code::kInvalidArgument;
    default:
      return Code::kUnavailable;
  }
}

// Runs the transfer on a private multi handle so that a cancelled context
// wakes the wait at once instead of at libcurl's next progress call.
Result<CURLcode> Perform(const Context& ctx, CURL* easy) {
  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return Fail(Error("cannot start transfer", Code::kInternal));
  }
  CURLM* m = multi.get();
  CURLcode result = CURLE_OK;
  {
    auto wake = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (!running) break;
      if (ctx.Done()) {
        curl_multi_remove_handle(m, easy);
        return Fail(ctx.Err());
      }
      auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollSlice);
      if (auto left = ctx.Remaining()) slice = std::min(slice, *left);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      curl_multi_poll(m, nullptr, 0, ms, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, easy);
  return result;
}

}  // namespace

CurlClient::CurlClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<long> CurlClient::Post(const Context& ctx, const PostRequest& req) {
  PostRequest hop = req;
  const std::string origin = Origin(req.url);
  // One time-out for the whole exchange: a chain of redirects shares it.
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  for (int left = req.max_redirects;; --left) {
    auto budget =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (budget.count() <= 0) {
      return Fail(Errorf(Code::kDeadlineExceeded, "post {}: timed out after {} ms with redirects",
                         Destination(hop.url), req.timeout.count()));
    }
    hop.timeout = budget;
    std::string location;
    auto status = postOnce(ctx, hop, &location);
    if (!status || (*status != 307 && *status != 308) || left <= 0 || location.empty() ||
        origin.empty() || Origin(location) != origin) {
      return status;
    }
    hop.url = std::move(location);
  }
}

Result<long> CurlClient::postOnce(const Context& ctx, const PostRequest& req,
                                  std::string* location) {
  std::string dest = Destination(req.url);
  auto fail = [&](Error e) { return Fail(Wrapf(e, "post {}", dest)); };
  if (ctx.Done()) return fail(ctx.Err());
  auto headers = BuildHeaders(req);
  if (!headers) return fail(headers.error());
  Easy easy(curl_easy_init());
  if (!easy) return fail(Error("cannot create handle", Code::kInternal));
  CURL* h = easy.get();

  auto timeout = req.timeout;
  if (auto left = ctx.Remaining()) {
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*left));
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool body_started = false;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StopAtBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_started);
  std::string location_header;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, KeepLocation);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &location_header);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  auto performed = Perform(ctx, h);
  if (!performed) return fail(performed.error());
  CURLcode rc = *performed;
  if (rc == CURLE_WRITE_ERROR && body_started) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // A deadline of the caller's context reads as the context's own error.
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) return fail(ctx.Err());
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(Error(reason, CodeOf(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) *location = ResolveAgainst(req.url, location_header);
  return status;
}

}  // namespace tarnhold::http
