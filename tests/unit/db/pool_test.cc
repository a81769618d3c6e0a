// Pool::Create checks the connection string without a server.
#include "db/pool.h"

#include <gtest/gtest.h>

namespace tarnhold::db {
namespace {

TEST(PoolCreateTest, AcceptsBothStringForms) {
  EXPECT_TRUE(Pool::Create("postgresql://u:pw@localhost:5432/db?sslmode=disable"));
  EXPECT_TRUE(Pool::Create("host=/run/postgresql port=5432 user=u dbname=db"));
  EXPECT_TRUE(Pool::Create(""));  // the client's defaults
}

// A refused string fails with the client's message, which quotes the
// offending part; the password never comes through.
TEST(PoolCreateTest, RefusedStringsNeverShowThePassword) {
  struct Case {
    const char* conninfo;
    const char* want;
  };
  const Case cases[] = {
      {"postgresql://u:pw@h/db?bogus=1", "invalid URI query parameter: \"bogus\""},
      {"postgresql://u:sec%zzret@h/db", "invalid percent-encoded token: \"****\""},
      {"postgresql://u:secret@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:****@[::1/db\""},
      {"host=x port", "missing \"=\" after \"port\" in connection info string"},
      // An unquoted space cuts the password: its second word is the stray one.
      {"host=x password=first second", "missing \"=\" after \"****\" in connection info string"},
      {"host=x password='unterminated", "unterminated quoted string in connection info string"},
  };
  for (const auto& c : cases) {
    auto pool = Pool::Create(c.conninfo);
    ASSERT_FALSE(pool) << c.conninfo;
    EXPECT_EQ(pool.error().Message(), c.want);
    EXPECT_TRUE(pool.error().Is(Code::kInvalidArgument));
  }
}

}  // namespace
}  // namespace tarnhold::db
