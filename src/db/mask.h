// Hiding the password of a connection URL before it is printed.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace tarnhold::db {

// The URL with the password of its user-info part ("scheme://user:PASSWORD@")
// replaced by "****". The user name stays; a URL without an at sign after
// "://" or without a ":" before that at sign comes back unchanged. A
// keyword form string ("host=h password=PASSWORD"), which the pool takes as
// well, has every password value replaced, quoted or not; an unquoted one
// with spaces runs on to the next "keyword=".
std::string MaskURL(std::string_view url);

// The (first) password MaskURL hides, empty when there is none.
std::string_view URLPassword(std::string_view url);

}  // namespace tarnhold::db
