// Where the integration tests find the services that scripts/services.sh
// started: TARNHOLD_TEST_PG (a libpq connection string for the maintenance
// database) and TARNHOLD_TEST_REDIS_HOST / TARNHOLD_TEST_REDIS_PORT.
#pragma once

#include <cstdlib>
#include <string>

namespace tarnhold::testing {

inline std::string EnvOr(const char* key, const char* fallback) {
  const char* v = std::getenv(key);
  return v && *v ? v : fallback;
}

}  // namespace tarnhold::testing
