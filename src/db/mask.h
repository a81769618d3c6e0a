// Hiding the password of a connection URL before it is printed.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace tarnhold::db {

// The URL with the password of its user-info part ("scheme://user:PASSWORD@")
// replaced by "****". The user name stays; a URL without "://", without an
// at sign after it or without a ":" before that at sign comes back unchanged.
std::string MaskURL(std::string_view url);

// The password MaskURL hides, empty when there is none.
std::string_view URLPassword(std::string_view url);

}  // namespace tarnhold::db
