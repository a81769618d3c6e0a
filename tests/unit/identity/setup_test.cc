#include "identity/setup.h"

#include <gtest/gtest.h>

namespace tarnhold::identity::setup {
namespace {

TEST(TrimNewline, CleansTypedLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"admin\n", "admin"},
      {"admin\r\n", "admin"},
      {"  admin  \n", "admin"},
      {"\r\n\tadmin\t\r\n", "admin"},
      {"\n\n", ""},
      {"   \n", ""},
      {"", ""},
      {"two words\n", "two words"},
      {"in\nside\n", "in\nside"},
      {"y", "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimNewline(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace tarnhold::identity::setup
