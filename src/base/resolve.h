// Host name look-ups bound to a context. The system resolver cannot be
// interrupted, so a look-up runs on a detached helper thread and the caller
// waits only as long as its context allows: a resolver that never answers
// costs the caller its deadline, or nothing at all once it is cancelled,
// instead of the resolver's own time-outs and retries. Callers looking up
// the same name at once share one helper, so a hung resolver does not pile
// up threads; a helper that answers after everyone left drops its answer.
//
// Thread safety: safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnhold {

// The IP addresses of host (IPv4 and IPv6), each once, in the resolver's
// order. A literal address comes back as is, without a look-up. Fails with
// "lookup HOST: <reason>" (kNotFound when the name does not resolve), or
// with the context's error behind "lookup HOST: " when it ends first.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

// Whether host is a literal IPv4 or IPv6 address.
bool IsIPLiteral(const std::string& host);

}  // namespace tarnhold
