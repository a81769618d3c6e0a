// `tarnhold-agent server register`: records this host as the panel's local
// server node (the row the daemon's start-up looks for).
//
// The node id is NODE_ID (the environment wins over the configuration
// file, as for the daemon); the database is the file's DATABASE_URL, as for
// the other operator commands. The host facts written are the host name,
// the primary IPv4 address (the first non-loopback one that is up; the
// loopback address when there is none), CPU cores online and memory and
// disk (/) sizes in whole GiB. A second run updates those facts and keeps
// every column the panel manages. A different row already marked as the
// local node is reported and left as it is.
//
// Thread safety: an operator command; runs alone on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/console.h"
#include "db/pool.h"

namespace tarnhold::cli {

struct HostFacts {
  std::string hostname;
  std::string ip_address;
  int64_t cpu_cores = 0;
  int64_t memory_gb = 0;
  int64_t disk_gb = 0;
};

// Reads the facts of the machine it runs on.
Result<HostFacts> ReadHostFacts();

// Inserts or updates the node row; true when it was inserted. Errors:
// "another local server node is registered: <id> (<hostname>)" and the
// database's own errors.
Result<bool> RegisterNode(const Context& ctx, db::Pool& pool, const std::string& node_id,
                          const HostFacts& facts);

// The whole command: configuration, connection, registration, one line out.
Status RunServerRegister(const Context& ctx, Console& console);

}  // namespace tarnhold::cli
