// The daemon's configuration loader: loads the configuration file into the
// process environment (variables already set win) and builds DaemonConfig
// from the environment.
//
// Thread safety: reads and writes the process environment, which is not
// thread-safe. Call once at start, before any other thread exists.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/daemon_config.h"

namespace tarnhold::config {

// Loads paths::kConfigFile; see LoadConfigFrom.
Result<DaemonConfig> LoadConfig();

// LoadConfig with the file at `path`. The first failure ends the load:
// "failed to load config: <cause>", "missing required env: <KEY>",
// "invalid <KEY>: <cause>". Intervals must be positive whole seconds and
// every number must fit an int. No message ever repeats a value other than
// that of a number key or of METRICS_LISTEN (an address).
Result<DaemonConfig> LoadConfigFrom(const std::string& path);

// NODE_ID as the daemon sees it, for commands that need nothing else of
// the configuration: the environment first, then the file at `path`
// (without loading the file into the environment). Neither gives
// "NODE_ID is required in <path>".
Result<std::string> LoadNodeID(const std::string& path);

// A listening address "host:port": an IPv4 address, "[IPv6]" or
// "localhost" (read as 127.0.0.1), and a port from 1 to 65535. No name is
// looked up.
struct ListenAddress {
  std::string host;  // numeric, without brackets
  int port = 0;
  bool loopback = false;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// The value of a required environment variable; unset or empty gives
// "missing required env: <key>".
Result<std::string> mustEnv(std::string_view key);

}  // namespace tarnhold::config
