// Password hashing for the panel's accounts: bcrypt through libxcrypt, in the
// "$2a$" form with cost 10, which the panel verifies as well. Verification
// recomputes the hash with the stored one as the setting and compares the two
// texts in constant time, so it accepts any bcrypt variant the library knows
// ("$2a$", "$2b$", "$2y$") and any cost.
//
// Thread safety: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnhold::identity {

inline constexpr int kBcryptCost = 10;
// bcrypt only looks at this many bytes; longer passwords are refused rather
// than silently cut.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// The "$2a$<cost>$..." hash (60 characters) of password with a fresh random
// salt. Fails (kInvalidArgument) for a password over 72 bytes or one holding
// a NUL byte, which the C interface would cut short.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptCost);

// Ok when password matches hash. A mismatch fails with kPermissionDenied, a
// hash that is not a bcrypt hash with kInvalidArgument.
Status ComparePassword(std::string_view hash, std::string_view password);

}  // namespace tarnhold::identity
