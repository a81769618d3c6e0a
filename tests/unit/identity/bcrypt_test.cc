#include "identity/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnhold::identity {
namespace {

TEST(Bcrypt, HashIsTwoACostTenAndVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(ComparePassword(*hash, "correct horse"));

  auto wrong = ComparePassword(*hash, "correct horsf");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(Code::kPermissionDenied));
  EXPECT_FALSE(ComparePassword(*hash, ""));

  // A fresh salt every time.
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *hash);
}

TEST(Bcrypt, VerifiesHashesOfOtherImplementations) {
  // Written by another bcrypt implementation, in the "$2b$" variant.
  const std::string hash = "$2b$10$Pxsr5JvBM68gdmy5rNX89OmcgHjHG9..LrO0vqG84VSnAf6y2W3iC";
  EXPECT_TRUE(ComparePassword(hash, "password"));
  EXPECT_FALSE(ComparePassword(hash, "Password"));
}

TEST(Bcrypt, SeventyTwoByteLimit) {
  const std::string at_limit(72, 'x');
  auto hash = HashPassword(at_limit);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_TRUE(ComparePassword(*hash, at_limit));

  auto too_long = HashPassword(std::string(73, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "password length exceeds 72 bytes");
  EXPECT_TRUE(too_long.error().Is(Code::kInvalidArgument));
}

TEST(Bcrypt, RefusesWhatTheCInterfaceWouldMisread) {
  // An embedded NUL would end the password early for the library.
  EXPECT_FALSE(HashPassword(std::string("abcdefgh\0ijk", 12)));

  auto hash = HashPassword("abcdefgh");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(ComparePassword(*hash, std::string("abcdefgh\0ijk", 12)));

  // crypt("password", "ab"): a DES hash the library itself would accept.
  auto des = ComparePassword("abJnggxhB/yWI", "password");
  ASSERT_FALSE(des);
  EXPECT_TRUE(des.error().Is(Code::kInvalidArgument));
  // Truncated and empty hashes.
  EXPECT_FALSE(ComparePassword(hash->substr(0, 59), "abcdefgh"));
  EXPECT_FALSE(ComparePassword("", ""));
}

}  // namespace
}  // namespace tarnhold::identity
