/*
 * Turns a host name into address strings while letting each caller give up on its own context.
 * LookupHost answers literals itself and otherwise takes a shared Pending from Start, whose
 * detached thread runs the blocking Resolve, stores the result under the Pending's mutex and wakes
 * the waiters. The map of running look-ups and each Pending have separate mutexes, and the helper
 * releases the first before taking the second.
 */
#include "base/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"

namespace tarnhold {

namespace {

// One look-up in flight, shared by everyone waiting for the same name.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                                     // guarded by mu
  Result<std::vector<std::string>> result = std::vector<std::string>{};  // guarded by mu
};

// The look-ups in flight by name; an entry leaves when its helper answers.
struct InFlight {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pending>> by_host;  // guarded by mu
};

InFlight& Flights() {
  static auto* flights = new InFlight;  // helpers may outlive static destructors
  return *flights;
}

Result<std::vector<std::string>> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type; the search below
  // drops duplicates that still occur.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // A name the resolver reports as unknown or without addresses is kNotFound; other failures,
    // such as EAI_AGAIN, become kUnavailable.
    Code code = rc == EAI_NONAME || rc == EAI_NODATA ? Code::kNotFound : Code::kUnavailable;
    return Fail(Errorf(code, "lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    std::string ip(buf);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf(Code::kNotFound, "lookup {}: no address", host));
  return out;
}

// The look-up for host: one already in flight, or a new one on a helper.
Result<std::shared_ptr<Pending>> Start(const std::string& host) {
  InFlight& flights = Flights();
  // The lock is held until the entry is in the map. A helper that answers at once has to wait at
  // its erase, so it cannot erase before the insert and leave a finished entry behind.
  std::lock_guard lock(flights.mu);
  if (auto it = flights.by_host.find(host); it != flights.by_host.end()) return it->second;
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host] {
      auto result = Resolve(host);
      {
        // The entry goes before the result is published, so a caller arriving after the erase
        // starts a fresh look-up instead of getting an old answer.
        InFlight& f = Flights();
        std::lock_guard flights_lock(f.mu);
        f.by_host.erase(host);
      }
      std::lock_guard pending_lock(pending->mu);
      pending->result = std::move(result);
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf(Code::kUnavailable, "lookup {}: start resolver: {}", host, e.what()));
  }
  flights.by_host.emplace(host, pending);
  return pending;
}

}  // namespace

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (host.empty()) return Fail(Error("lookup: empty host name", Code::kInvalidArgument));
  if (IsIPLiteral(host)) return std::vector<std::string>{host};
  auto pending = TRY(Start(host));
  // The wake-up takes the lock, so it cannot fall between a check and a wait.
  auto reg = ctx.OnCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  // Taken only after reg is set up, because the callback locks mu too.
  std::unique_lock lock(pending->mu);
  for (;;) {
    // The answer is tested before the context, so a result that is ready wins over a deadline that
    // has passed. It is copied, since other waiters may share it.
    if (pending->done) return pending->result;
    if (ctx.Done()) return Fail(Wrapf(ctx.Err(), "lookup {}", host));
    if (auto deadline = ctx.Deadline()) {
      pending->cv.wait_until(lock, *deadline);
    } else {
      pending->cv.wait(lock);
    }
  }
}

}  // namespace tarnhold
