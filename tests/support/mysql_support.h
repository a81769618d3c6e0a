// The private MariaDB that scripts/services.sh starts: TARNHOLD_TEST_MYSQL_SOCKET,
// TARNHOLD_TEST_MYSQL_PORT, TARNHOLD_TEST_MYSQL_ROOT_PASSWORD and
// TARNHOLD_TEST_MYSQL_CONFIG (a credentials file for the agent).
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "databases/mysql_admin.h"
#include "support/env.h"

namespace tarnhold::testing {

inline bool HaveMySQL() { return !EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "").empty(); }

inline databases::MySQLTarget MySQLRootTarget() {
  return databases::MySQLTarget{.user = "root",
                                .password = EnvOr("TARNHOLD_TEST_MYSQL_ROOT_PASSWORD", ""),
                                .socket = EnvOr("TARNHOLD_TEST_MYSQL_SOCKET", "")};
}

// A root connection for looking at the server's side; nullptr (with a
// recorded failure) when it cannot be opened.
inline std::unique_ptr<databases::MySQLConn> MySQLRoot() {
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto conn = databases::MySQLConn::Open(ctx, MySQLRootTarget());
  if (!conn) {
    ADD_FAILURE() << "root connection: " << conn.error().Message();
    return nullptr;
  }
  return std::move(*conn);
}

}  // namespace tarnhold::testing
