#include "db/mask.h"

#include <gtest/gtest.h>

namespace tarnhold::db {
namespace {

TEST(MaskURLTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://user:secret@localhost:5432/db", "postgres://user:****@localhost:5432/db"},
      {"postgresql://u:x@h/db?sslmode=disable", "postgresql://u:****@h/db?sslmode=disable"},
      // Any password length becomes exactly four asterisks.
      {"postgres://u:a-very-long-password-indeed@h/db", "postgres://u:****@h/db"},
      {"postgres://u:@h/db", "postgres://u:****@h/db"},
      // The last at sign ends the password; the first colon starts it.
      {"postgres://u:p@ss@h/db", "postgres://u:****@h/db"},
      {"postgres://u:p:a:ss@h/db", "postgres://u:****@h/db"},
      {"postgres://:secret@h/db", "postgres://:****@h/db"},
      // Nothing to hide.
      {"postgres://user@localhost/db", "postgres://user@localhost/db"},
      {"postgres://localhost:5432/db", "postgres://localhost:5432/db"},
      // The keyword form hides its password values too, whatever their form.
      {"host=localhost password=secret", "host=localhost password=****"},
      {"password = 'a b\\' c' dbname=x", "password = **** dbname=x"},
      {"host=h password=ab cd dbname=x", "host=h password=**** dbname=x"},
      {"password=ab cd", "password=****"},
      // As the client reads it, "dbname=d" is the first password here.
      {"user=u password= dbname=d password=two", "user=u password= **** password=****"},
      {"host=h dbname=password", "host=h dbname=password"},
      {"", ""},
      {"://", "://"},
      // An at sign before "://" is not a user-info part.
      {"a:b@c://host/db", "a:b@c://host/db"},
      // Only the first "://" counts.
      {"postgres://u:pw@h/db?next=x://y", "postgres://u:****@h/db?next=x://y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskURL(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace tarnhold::db
